#include "platform/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/log.h"

namespace molarix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only what changes a file's content or brings a new entry; IN_ACCESS and IN_OPEN would report
// our own reads of the images.
constexpr std::uint32_t WATCH_MASK = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

struct FolderWatcher::Impl {
    struct Change {
        SteadyClock::time_point last;
        SteadyClock::time_point since;  // first change since the last report
    };

    std::chrono::milliseconds delay;
    Handler handler;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::mutex mutex;  // guards the two maps below
    std::unordered_map<int, std::filesystem::path> folders;
    std::map<std::filesystem::path, Change> pending;

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void touch(const std::filesystem::path& path, SteadyClock::time_point now) {
        auto [it, fresh] = pending.try_emplace(path, Change{now, now});
        if (!fresh) it->second.last = now;
    }

    // Adds a watch on `folder`, then on every folder below it. With `report_files`, the files
    // found are queued as changes: they may have been written before the watch existed.
    std::expected<void, std::string> add_tree(const std::filesystem::path& folder, bool report_files) {
        std::vector<std::filesystem::path> todo{folder};
        const auto now = SteadyClock::now();
        while (!todo.empty()) {
            const auto dir = std::move(todo.back());
            todo.pop_back();
            {
                // Held across the add so that no event of the new watch is read before its folder is known.
                std::lock_guard lock(mutex);
                const int wd = inotify_add_watch(inotify_fd, dir.c_str(), WATCH_MASK);
                if (wd < 0) {
                    const int err = errno;
                    if (err == ENOSPC) return std::unexpected("достигнут предел числа наблюдаемых папок inotify");
                    if (dir == folder) return std::unexpected(errno_text(err));
                    continue;  // a subfolder that vanished or cannot be read
                }
                folders[wd] = dir;
            }
            std::error_code ec;
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                const auto status = it->symlink_status(type_ec);
                if (type_ec) continue;
                if (std::filesystem::is_directory(status)) {
                    todo.push_back(it->path());  // links to folders are not followed: no loops
                } else if (report_files) {
                    std::lock_guard lock(mutex);
                    touch(it->path(), now);
                }
            }
        }
        return {};
    }

    void read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) return;
            const auto now = SteadyClock::now();
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    log::warn("Наблюдение за папкой: очередь событий переполнена");
                    continue;
                }
                std::filesystem::path path;
                {
                    std::lock_guard lock(mutex);
                    if (ev->mask & IN_IGNORED) {
                        folders.erase(ev->wd);
                        continue;
                    }
                    const auto it = folders.find(ev->wd);
                    if (it == folders.end() || ev->len == 0) continue;
                    path = it->second / ev->name;
                    if (!(ev->mask & IN_ISDIR)) {
                        touch(path, now);
                        continue;
                    }
                }
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (auto added = add_tree(path, true); !added)
                        log::warn("Наблюдение за папкой {}: {}", path.string(), added.error());
                }
            }
        }
    }

    // Takes out the paths that are due and gives the wait until the next one falls due.
    FolderWatcher::Batch take_due(SteadyClock::time_point now, int& wait_ms) {
        FolderWatcher::Batch due;
        std::optional<SteadyClock::time_point> next;
        std::lock_guard lock(mutex);
        for (auto it = pending.begin(); it != pending.end();) {
            Change& c = it->second;
            if (now - c.last >= delay) {
                due.push_back(it->first);
                it = pending.erase(it);
                continue;
            }
            // Changing without a pause for a whole delay: report it as an ongoing change. Counted
            // to the last change, not to now, so that a slow write that has just ended is reported
            // once, when it falls quiet.
            if (c.last - c.since >= delay) {
                due.push_back(it->first);
                c.since = now;
            }
            const auto at = c.last + delay;
            if (!next || at < *next) next = at;
            ++it;
        }
        if (!next) {
            wait_ms = -1;
        } else {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, 60'000));
        }
        return due;
    }

    void run() {
        int wait_ms = -1;
        for (;;) {
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0 && errno != EINTR) {
                log::error("Наблюдение за папкой остановлено: {}", errno_text(errno));
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) read_events();
            auto due = take_due(SteadyClock::now(), wait_ms);
            if (due.empty()) continue;
            try {
                handler(due);
            } catch (const std::exception& e) {
                log::error("Наблюдение за папкой: {}", e.what());
            } catch (...) {
                log::error("Наблюдение за папкой: неизвестная ошибка");
            }
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::~FolderWatcher() = default;

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(std::chrono::milliseconds delay,
                                                                                 Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->delay = delay;
    impl->handler = std::move(handler);
    impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return std::unexpected(errno_text(errno));
    impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return std::unexpected(errno_text(errno));
    try {
        impl->thread = std::thread([p = impl.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const std::filesystem::path& folder) {
    return impl_->add_tree(folder, false);
}

}  // namespace molarix
