#pragma once

// Recursive folder watching with a debounce: paths that were written, created or moved in are
// reported once no further change to them has come for `delay` (and again every `delay` while
// changes to them go on). Reads never count as changes.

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
    // Runs on the watcher's own thread, one call per batch of due paths.
    using Handler = std::function<void(const Batch&)>;

    static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(std::chrono::milliseconds delay,
                                                                             Handler handler);
    // Watches `folder` and every folder below it; folders made later are watched as they appear
    // and their files reported once, since they may have been written before the watch took hold.
    std::expected<void, std::string> watch_recursive(const std::filesystem::path& folder);

    // Stops the thread; changes not yet reported are dropped.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    struct Impl;

private:
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace molarix
