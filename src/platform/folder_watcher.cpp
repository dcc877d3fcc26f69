#include "platform/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/log.h"

namespace molarix {
namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
// Files changed at or after this time; none: every file.
using Since = std::optional<WallClock::time_point>;

// Only what changes a file's content or brings a new entry; IN_ACCESS and IN_OPEN would report
// our own reads of the images. Moves out are watched to tell a rename from a folder that left.
constexpr std::uint32_t WATCH_MASK =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t FILE_CHANGE = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t ROOT_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The two halves of a rename come one right after the other; a move out has no second half.
constexpr auto MOVE_PAIRING = std::chrono::milliseconds(100);

// File times are stamped from a coarser clock than ours: a walk looks this much further back.
constexpr auto TIME_MARGIN = std::chrono::milliseconds(100);

// A walk hands the thread back to the events this often, so that a large tree cannot make the
// system's event queue overflow.
constexpr auto WALK_SLICE = std::chrono::milliseconds(20);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool within(const std::filesystem::path& path, const std::string& folder) {
    const std::string& s = path.native();
    return s.size() >= folder.size() && s.compare(0, folder.size(), folder) == 0 &&
           (s.size() == folder.size() || s[folder.size()] == '/');
}

std::filesystem::path moved(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    return to + path.native().substr(from.size());
}

WallClock::time_point wall_time(const timespec& t) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                               std::chrono::nanoseconds(t.tv_nsec)));
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

// A file as a walk finds it: when it was last written, or moved or linked here (which changes
// the status time but keeps the old write time).
struct FileStamp {
    WallClock::time_point changed;
    Identity identity;
};

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 && ::lstat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{std::max(wall_time(st.st_mtim), wall_time(st.st_ctim)), {st.st_dev, st.st_ino}};
}

std::optional<Identity> folder_identity(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

Since earlier(const Since& a, const Since& b) {
    if (!a || !b) return std::nullopt;
    return std::min(*a, *b);
}

}  // namespace

struct FolderWatcher::Impl {
    struct Change {
        SteadyClock::time_point last;
        SteadyClock::time_point since;  // first change since the last report
    };
    // A folder moved out, kept by its watches until the other half of a rename comes or not.
    struct MoveOut {
        std::filesystem::path from;
        std::vector<int> wds;
        std::vector<std::pair<std::filesystem::path, Change>> carried;
        SteadyClock::time_point at;
    };
    struct Walk {
        std::filesystem::path dir;
        Since since;
    };

    Options options;
    Handlers handlers;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::filesystem::path root;

    // Taken around every handler call, so that stop() returns only once no call is under way.
    std::mutex report_mutex;
    bool stopped = false;
    std::atomic<bool> stopping{false};

    // Set before the thread starts, then the thread's alone.
    int root_wd = -1;
    std::optional<Identity> root_identity;
    // The last moment the whole tree was known: when the event queue was last read empty. What
    // changed after it may have gone unseen once an event cannot be trusted.
    WallClock::time_point known_at;

    bool root_lost = false;
    Since lost_since;                   // when the lost folder was last known
    WallClock::time_point checked_at;   // when the folder was last found to be the one watched
    SteadyClock::time_point next_recheck;
    std::unordered_map<int, std::filesystem::path> folders;
    std::map<std::filesystem::path, Change> pending;
    std::unordered_map<std::uint32_t, MoveOut> moves;
    std::unordered_set<int> moving;  // watches of folders moved out, their events not ours for now
    std::deque<Walk> todo;
    std::vector<Walk> unwatched;  // refused for the watch limit, tried again at the next recheck
    bool limit_told = false;
    std::optional<Since> rewalk;  // the whole tree is to be walked again for what changed since
    // Files reported lately, as they were then: a walk that overlaps an earlier one (a rewalk
    // after an overflow comes upon what the walk of a folder moved in has just reported) must
    // not report them again. Kept only while a walk may still look back that far.
    struct Reported {
        WallClock::time_point at;
        Identity identity;
    };
    std::unordered_map<std::string, Reported> reported;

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

    Since untrusted_since() const { return known_at - TIME_MARGIN; }

    std::expected<int, int> add_watch(const std::filesystem::path& dir) {
        const int wd = inotify_add_watch(inotify_fd, dir.c_str(), WATCH_MASK);
        if (wd < 0) return std::unexpected(errno);
        folders[wd] = dir;
        moving.erase(wd);  // moved out and back in: the same watch, ours again
        return wd;
    }

    void walk_later(std::filesystem::path dir, Since since) { todo.push_back({std::move(dir), since}); }

    // Watches one folder and takes its files changed since the walk's time as changes: a new
    // folder's files may have been written before its watch existed (every file counts then),
    // and while a walk goes on, files appear in folders that it has not reached yet.
    void walk_folder(const Walk& walk, SteadyClock::time_point now) {
        if (const auto added = add_watch(walk.dir); !added) {
            if (added.error() == ENOSPC) {
                unwatched.push_back(walk);
                if (!std::exchange(limit_told, true))
                    trouble(Trouble::WatchFailed,
                            fmt::format("{}: достигнут предел числа наблюдаемых папок", walk.dir.string()));
            } else if (added.error() != ENOENT && added.error() != ENOTDIR) {
                trouble(Trouble::WatchFailed, fmt::format("{}: {}", walk.dir.string(), errno_text(added.error())));
            }
            return;  // a folder that vanished meanwhile is nothing to miss
        }
        std::error_code ec;
        for (std::filesystem::directory_iterator it(walk.dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const auto status = it->symlink_status(type_ec);
            if (type_ec) continue;
            if (std::filesystem::is_directory(status)) walk_later(it->path(), walk.since);  // links not followed: no loops
            else if (new_to_walk(it->path(), walk.since)) touch(it->path(), now);
        }
    }

    // Changed since the walk's time, and neither waiting to be reported (a walk's finding is no
    // new write: counted as one, it would make a quiet file look like one still being written)
    // nor just the file as it was last reported.
    bool new_to_walk(const std::filesystem::path& file, const Since& since) const {
        if (pending.contains(file)) return false;
        const auto stamp = file_stamp(file);
        if (!stamp) return !since;
        if (since && stamp->changed < *since) return false;
        const auto it = reported.find(file.native());
        return it == reported.end() || it->second.identity != stamp->identity ||
               stamp->changed + TIME_MARGIN >= it->second.at;
    }

    void note_reported(const FolderWatcher::Batch& due) {
        const auto at = WallClock::now();
        for (const auto& path : due)
            if (const auto stamp = file_stamp(path)) reported[path.native()] = {at, stamp->identity};
    }

    // No walk can look back past what the tree is known to hold now.
    void forget_old_reports() {
        if (reported.empty() || !todo.empty() || rewalk || root_lost) return;
        const auto horizon = *untrusted_since();
        std::erase_if(reported, [&](const auto& entry) { return entry.second.at < horizon; });
    }

    void walk_some() {
        const auto until = SteadyClock::now() + WALK_SLICE;
        while (!todo.empty() && !stopping) {
            const Walk walk = std::move(todo.back());
            todo.pop_back();
            const auto now = SteadyClock::now();
            walk_folder(walk, now);
            if (now >= until) return;
        }
    }

    // Once per burst of untrusted events, and after the walk under way.
    void start_rewalk() {
        if (root_lost) rewalk.reset();  // the folder's return walks it anyway
        if (!rewalk || !todo.empty()) return;
        walk_later(root, *rewalk);
        rewalk.reset();
    }

    void ask_rewalk(Since since) { rewalk = rewalk ? earlier(*rewalk, since) : since; }

    // A folder moved out of the tree: its watches and changes wait for the other half of a rename.
    void move_out(std::uint32_t cookie, const std::filesystem::path& from, SteadyClock::time_point now) {
        MoveOut out{.from = from, .wds = {}, .carried = {}, .at = now};
        const std::string& f = from.native();
        for (const auto& [wd, path] : folders)
            if (within(path, f) && moving.insert(wd).second) out.wds.push_back(wd);
        for (auto it = pending.begin(); it != pending.end();) {
            if (within(it->first, f)) {
                out.carried.emplace_back(it->first, it->second);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        moves[cookie] = std::move(out);
    }

    // A folder renamed within the tree: its watches stay, only their paths change.
    void move_in(MoveOut& out, const std::filesystem::path& to) {
        const std::string& from = out.from.native();
        for (const int wd : out.wds) {
            if (!moving.erase(wd)) continue;
            if (const auto it = folders.find(wd); it != folders.end() && within(it->second, from))
                it->second = moved(it->second, from, to.native());
        }
        for (auto& [path, change] : out.carried) {
            const auto now_at = moved(path, from, to.native());
            pending.insert_or_assign(now_at, change);
            if (handlers.seen) emit([&] { handlers.seen(now_at); });
        }
    }

    // No second half came: the folder left the tree, and only the watches it took are dropped,
    // whatever now stands under its old path.
    void expire_moves(SteadyClock::time_point now) {
        for (auto it = moves.begin(); it != moves.end();) {
            if (now - it->second.at < MOVE_PAIRING) {
                ++it;
                continue;
            }
            for (const int wd : it->second.wds) {
                if (!moving.erase(wd)) continue;
                inotify_rm_watch(inotify_fd, wd);
                folders.erase(wd);
            }
            it = moves.erase(it);
        }
    }

    void drop_watches() {
        for (const auto& [wd, path] : folders) inotify_rm_watch(inotify_fd, wd);
        folders.clear();
        moves.clear();
        moving.clear();
        todo.clear();
        unwatched.clear();
        rewalk.reset();
        root_wd = -1;
    }

    // What was seen and not yet reported stays: the report's handler finds whether it is there.
    void lose_root(SteadyClock::time_point now) {
        drop_watches();
        root_lost = true;
        lost_since = untrusted_since();
        next_recheck = now + options.recheck;
        trouble(Trouble::RootLost, root.string());
    }

    // A folder at the root's path, watched as a new tree whose files changed since `since` count.
    bool watch_root(Since since) {
        const auto identity = folder_identity(root);
        if (!identity) return false;
        const auto added = add_watch(root);
        if (!added) return false;
        root_wd = *added;
        root_identity = identity;
        root_lost = false;
        walk_later(root, since);
        return true;
    }

    void recheck(SteadyClock::time_point now) {
        if (now < next_recheck) return;
        next_recheck = now + options.recheck;
        const auto wall_now = WallClock::now();
        if (unwatched.empty()) limit_told = false;  // everything refused before is watched now
        for (auto& walk : std::exchange(unwatched, {})) todo.push_back(std::move(walk));

        if (root_lost) {
            if (watch_root(lost_since)) trouble(Trouble::RootBack, root.string());
            checked_at = wall_now;
            return;
        }
        const auto identity = folder_identity(root);
        if (!identity || identity == root_identity) {
            checked_at = wall_now;
            return;
        }
        // Something mounted over the folder, or the folder replaced without our seeing it: the
        // old watches see nothing of it. What is on it now may have come since the last check.
        const Since since = checked_at - TIME_MARGIN;
        drop_watches();
        if (watch_root(since)) trouble(Trouble::RootSwapped, root.string());
        else lose_root(now);
        checked_at = wall_now;
    }

    void on_event(const inotify_event& ev, SteadyClock::time_point now) {
        if (ev.mask & IN_Q_OVERFLOW) {
            ask_rewalk(untrusted_since());
            trouble(Trouble::Overflow);
            return;
        }
        if (ev.wd == root_wd && (ev.mask & ROOT_GONE)) {
            lose_root(now);
            return;
        }
        const auto it = folders.find(ev.wd);
        if (it == folders.end()) return;
        if (ev.mask & IN_DELETE_SELF) {
            folders.erase(it);
            return;
        }
        if (ev.mask & (IN_IGNORED | IN_UNMOUNT)) {
            // A watch the system took away (a disk unmounted there): what is under its path now
            // is unknown to us.
            const auto path = it->second;
            folders.erase(it);
            if (!moving.contains(ev.wd)) walk_later(path, untrusted_since());
            return;
        }
        if (ev.len == 0 || moving.contains(ev.wd)) return;
        const std::filesystem::path path = it->second / ev.name;
        if (!(ev.mask & IN_ISDIR)) {
            if (ev.mask & FILE_CHANGE) touch(path, now);
            return;
        }
        if (ev.mask & IN_MOVED_FROM) {
            move_out(ev.cookie, path, now);
        } else if (ev.mask & IN_MOVED_TO) {
            if (const auto from = moves.find(ev.cookie); from != moves.end()) {
                move_in(from->second, path);
                moves.erase(from);
            } else {
                walk_later(path, std::nullopt);  // moved in from outside: new to us
            }
        } else if (ev.mask & IN_CREATE) {
            walk_later(path, std::nullopt);
        }
    }

    void read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) known_at = WallClock::now();
                return;
            }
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
        if (!todo.empty()) return 0;  // a walk to go on with
        const auto sooner = [&](SteadyClock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (const auto& [cookie, move] : moves) sooner(move.at + MOVE_PAIRING);
        sooner(next_recheck);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 1, 60'000));
    }

    void run() {
        next_recheck = SteadyClock::now() + options.recheck;
        for (;;) {
            const auto now = SteadyClock::now();
            expire_moves(now);
            recheck(now);
            start_rewalk();
            walk_some();
            std::optional<SteadyClock::time_point> next;
            auto due = take_due(SteadyClock::now(), next);
            note_reported(due);
            forget_old_reports();
            if (!due.empty() && handlers.report) emit([&] { handlers.report(due); });

            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait_ms(SteadyClock::now(), next));
            if (stopping || fds[1].revents) return;
            if (ready < 0 && errno != EINTR) {
                log::error("Наблюдение за папкой остановлено: {}", errno_text(errno));
                return;
            }
            if (fds[0].revents & POLLIN) read_events();
            else known_at = WallClock::now();  // nothing had come: every change so far is seen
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
    // A walk of folders that were there before reports only what is written while it goes on.
    impl.known_at = WallClock::now();
    impl.checked_at = impl.known_at;
    if (!impl.watch_root(impl.known_at - TIME_MARGIN)) {
        const int err = errno;
        if (err == ENOSPC) return std::unexpected("достигнут предел числа наблюдаемых папок inotify");
        return std::unexpected(errno_text(err));
    }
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
