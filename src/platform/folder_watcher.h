#pragma once

// Recursive folder watching with a debounce: paths that were written, created or moved in are
// reported once no further change to them has come for `delay` (and again every `delay` while
// changes to them go on). Reads never count as changes, and neither does a folder renamed or
// moved within the watched tree: only the watched paths follow it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace molarix {

class FolderWatcher {
public:
    using Batch = std::vector<std::filesystem::path>;

    // With Overflow, RootBack and RootSwapped, the tree is walked again for the files changed
    // (or moved in) since the watcher last knew it, and those are reported.
    enum class Trouble {
        RootLost,     // the watched folder was deleted, moved away or unmounted
        RootBack,     // it is there again and watched anew
        RootSwapped,  // its path names another folder now (a disk mounted over it): that one is watched
        Overflow,     // the system dropped events: the tree is walked again
        WatchFailed,  // a folder could not be watched (the detail says why); tried again at each recheck
    };

    // All run on the watcher's own thread, never after stop() has returned.
    struct Handlers {
        std::function<void(const Batch&)> report;  // one call per batch of due paths
        // A path's first change since it was last reported, long before it is due.
        std::function<void(const std::filesystem::path&)> seen;
        std::function<void(Trouble, const std::string& detail)> trouble;
    };

    struct Options {
        std::chrono::milliseconds delay{3000};
        // How often the watched folder is checked for being gone, back or another one, and
        // folders that could not be watched are tried again.
        std::chrono::milliseconds recheck{5000};
    };

    static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(Options options, Handlers handlers);

    // Watches `folder` at once and every folder below it from the watcher's thread, so that a
    // large tree does not hold up the caller; the walk takes turns with reading the events.
    // Folders made later are watched as they appear and their files reported once, since they
    // may have been written before the watch took hold.
    std::expected<void, std::string> watch_recursive(const std::filesystem::path& folder);

    // Signals the thread to end without waiting for it; nothing is reported once this returns
    // and changes not yet reported are dropped. The destructor does the same.
    void stop();
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    struct Impl;

private:
    explicit FolderWatcher(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace molarix
