#include "platform/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/log.h"

namespace molarix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only what changes a file's content or brings a new entry; IN_ACCESS and IN_OPEN would report
// our own reads of the images. Moves out are watched to tell a rename from a folder that left.
constexpr std::uint32_t WATCH_MASK =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t FILE_CHANGE = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t ROOT_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The two halves of a rename come one right after the other; a move out has no second half.
constexpr auto MOVE_PAIRING = std::chrono::milliseconds(100);

// A walk of folders that were there before reports only what is written while it goes on. The
// margin covers file times that the system stamps from a coarser clock.
std::filesystem::file_time_type walk_start() {
    return std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(100);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool within(const std::filesystem::path& path, const std::string& folder) {
    const std::string& s = path.native();
    return s.size() >= folder.size() && s.compare(0, folder.size(), folder) == 0 &&
           (s.size() == folder.size() || s[folder.size()] == '/');
}

std::filesystem::path moved(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    return to + path.native().substr(from.size());
}

}  // namespace

struct FolderWatcher::Impl {
    struct Change {
        SteadyClock::time_point last;
        SteadyClock::time_point since;  // first change since the last report
    };
    struct MoveOut {
        std::filesystem::path from;
        SteadyClock::time_point at;
    };

    Options options;
    Handlers handlers;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::filesystem::path root;
    std::filesystem::file_time_type walk_since;  // when the caller asked for the watch

    // Taken around every handler call, so that stop() returns only once no call is under way.
    std::mutex report_mutex;
    bool stopped = false;
    std::atomic<bool> stopping{false};

    // The rest belongs to the watcher's thread once it runs.
    int root_wd = -1;
    bool root_lost = false;
    SteadyClock::time_point next_recheck;
    std::unordered_map<int, std::filesystem::path> folders;
    std::map<std::filesystem::path, Change> pending;
    std::unordered_map<std::uint32_t, MoveOut> moves;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    template <class Call>
    void emit(Call call) {
        std::lock_guard lock(report_mutex);
        if (stopped) return;
        try {
            call();
        } catch (const std::exception& e) {
            log::error("Наблюдение за папкой: {}", e.what());
        } catch (...) {
            log::error("Наблюдение за папкой: неизвестная ошибка");
        }
    }

    void trouble(Trouble kind, const std::string& detail = {}) {
        if (handlers.trouble) emit([&] { handlers.trouble(kind, detail); });
    }

    void touch(const std::filesystem::path& path, SteadyClock::time_point now) {
        auto [it, fresh] = pending.try_emplace(path, Change{now, now});
        if (!fresh) it->second.last = now;
        else if (handlers.seen) emit([&] { handlers.seen(path); });
    }

    std::expected<int, int> add_watch(const std::filesystem::path& dir) {
        const int wd = inotify_add_watch(inotify_fd, dir.c_str(), WATCH_MASK);
        if (wd < 0) return std::unexpected(errno);
        folders[wd] = dir;
        return wd;
    }

    // Watches `folder` and every folder below it, taking as changes the files found that were
    // written since `since`: a new folder's files may have been written before its watch
    // existed (`since` is then the earliest time), and while a walk goes on, files appear in
    // folders that it has not reached yet.
    void add_tree(const std::filesystem::path& folder, std::filesystem::file_time_type since) {
        const bool every_file = since == std::filesystem::file_time_type::min();
        std::vector<std::filesystem::path> todo{folder};
        while (!todo.empty() && !stopping) {
            const auto dir = std::move(todo.back());
            todo.pop_back();
            if (const auto added = add_watch(dir); !added) {
                if (added.error() == ENOSPC) {
                    trouble(Trouble::WatchFailed,
                            fmt::format("{}: достигнут предел числа наблюдаемых папок", dir.string()));
                    return;
                }
                if (added.error() != ENOENT && added.error() != ENOTDIR)
                    trouble(Trouble::WatchFailed, fmt::format("{}: {}", dir.string(), errno_text(added.error())));
                continue;  // a folder that vanished meanwhile is nothing to miss
            }
            std::error_code ec;
            const auto now = SteadyClock::now();
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                const auto status = it->symlink_status(type_ec);
                if (type_ec) continue;
                if (std::filesystem::is_directory(status)) {
                    todo.push_back(it->path());  // links to folders are not followed: no loops
                } else if (every_file || it->last_write_time(type_ec) >= since) {
                    if (!type_ec) touch(it->path(), now);
                }
            }
        }
    }

    // A folder renamed within the tree: its watches stay, only their paths change.
    void follow_move(const std::filesystem::path& from, const std::filesystem::path& to) {
        const std::string& f = from.native();
        for (auto& [wd, path] : folders)
            if (within(path, f)) path = moved(path, f, to.native());
        std::vector<std::pair<std::filesystem::path, Change>> carried;
        for (auto it = pending.begin(); it != pending.end();) {
            if (within(it->first, f)) {
                carried.emplace_back(moved(it->first, f, to.native()), it->second);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, change] : carried) {
            pending.insert_or_assign(path, change);
            if (handlers.seen) emit([&] { handlers.seen(path); });
        }
    }

    // A folder moved out of the tree: nothing below it is ours to report any more.
    void forget_tree(const std::filesystem::path& from) {
        const std::string& f = from.native();
        for (auto it = folders.begin(); it != folders.end();) {
            if (within(it->second, f)) {
                inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(pending, [&](const auto& entry) { return within(entry.first, f); });
    }

    void expire_moves(SteadyClock::time_point now) {
        for (auto it = moves.begin(); it != moves.end();) {
            if (now - it->second.at >= MOVE_PAIRING) {
                forget_tree(it->second.from);
                it = moves.erase(it);
            } else {
                ++it;
            }
        }
    }

    void lose_root(SteadyClock::time_point now) {
        for (const auto& [wd, path] : folders) inotify_rm_watch(inotify_fd, wd);
        folders.clear();
        pending.clear();
        moves.clear();
        root_wd = -1;
        root_lost = true;
        next_recheck = now + options.recheck;
        trouble(Trouble::RootLost, root.string());
    }

    // What is in the folder when it comes back was there before or while it was away: watched,
    // not reported.
    void look_for_root(SteadyClock::time_point now) {
        if (!root_lost || now < next_recheck) return;
        next_recheck = now + options.recheck;
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) return;
        const auto added = add_watch(root);
        if (!added) return;
        root_wd = *added;
        root_lost = false;
        add_tree(root, walk_start());
        trouble(Trouble::RootBack, root.string());
    }

    void on_event(const inotify_event& ev, SteadyClock::time_point now) {
        if (ev.mask & IN_Q_OVERFLOW) {
            trouble(Trouble::Overflow);
            return;
        }
        if (ev.wd == root_wd && (ev.mask & ROOT_GONE)) {
            lose_root(now);
            return;
        }
        if (ev.mask & IN_IGNORED) {
            folders.erase(ev.wd);
            return;
        }
        const auto it = folders.find(ev.wd);
        if (it == folders.end() || ev.len == 0) return;
        const std::filesystem::path path = it->second / ev.name;
        if (!(ev.mask & IN_ISDIR)) {
            if (ev.mask & FILE_CHANGE) touch(path, now);
            return;
        }
        if (ev.mask & IN_MOVED_FROM) {
            moves[ev.cookie] = {path, now};
        } else if (ev.mask & IN_MOVED_TO) {
            if (const auto from = moves.find(ev.cookie); from != moves.end()) {
                follow_move(from->second.from, path);
                moves.erase(from);
            } else {
                add_tree(path, std::filesystem::file_time_type::min());  // moved in from outside: new to us
            }
        } else if (ev.mask & IN_CREATE) {
            add_tree(path, std::filesystem::file_time_type::min());
        }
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
                on_event(*ev, now);
            }
        }
    }

    // Takes out the paths that are due and gives the time when the next one falls due.
    FolderWatcher::Batch take_due(SteadyClock::time_point now, std::optional<SteadyClock::time_point>& next) {
        FolderWatcher::Batch due;
        for (auto it = pending.begin(); it != pending.end();) {
            Change& c = it->second;
            if (now - c.last >= options.delay) {
                due.push_back(it->first);
                it = pending.erase(it);
                continue;
            }
            // Changing without a pause for a whole delay: report it as an ongoing change. Counted
            // to the last change, not to now, so that a slow write that has just ended is reported
            // once, when it falls quiet.
            if (c.last - c.since >= options.delay) {
                due.push_back(it->first);
                c.since = now;
            }
            const auto at = c.last + options.delay;
            if (!next || at < *next) next = at;
            ++it;
        }
        return due;
    }

    int wait_ms(SteadyClock::time_point now, std::optional<SteadyClock::time_point> next) const {
        const auto sooner = [&](SteadyClock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (const auto& [cookie, move] : moves) sooner(move.at + MOVE_PAIRING);
        if (root_lost) sooner(next_recheck);
        if (!next) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 1, 60'000));
    }

    void run() {
        add_tree(root, walk_since);
        for (;;) {
            const auto now = SteadyClock::now();
            expire_moves(now);
            look_for_root(now);
            std::optional<SteadyClock::time_point> next;
            auto due = take_due(now, next);
            if (!due.empty() && handlers.report) emit([&] { handlers.report(due); });

            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait_ms(SteadyClock::now(), next));
            if (stopping || fds[1].revents) return;
            if (ready < 0 && errno != EINTR) {
                log::error("Наблюдение за папкой остановлено: {}", errno_text(errno));
                return;
            }
            if (fds[0].revents & POLLIN) read_events();
        }
    }
};

FolderWatcher::FolderWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::stop() {
    {
        std::lock_guard lock(impl_->report_mutex);
        impl_->stopped = true;
    }
    impl_->stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
}

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(Options options, Handlers handlers) {
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->handlers = std::move(handlers);
    impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return std::unexpected(errno_text(errno));
    impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return std::unexpected(errno_text(errno));
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const std::filesystem::path& folder) {
    Impl& impl = *impl_;
    impl.root = folder;
    const auto added = impl.add_watch(folder);
    if (!added) {
        if (added.error() == ENOSPC) return std::unexpected("достигнут предел числа наблюдаемых папок inotify");
        return std::unexpected(errno_text(added.error()));
    }
    impl.root_wd = *added;
    impl.walk_since = walk_start();
    try {
        // The thread keeps its state alive: a stopped watcher ends on its own, however deep in a
        // walk it was.
        std::thread([self = impl_] { self->run(); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace molarix
