/*
 * Deletes stale logs in one pass over a folder, judging each file by its modification time; the
 * caller passes in the current time and the file in use.
 */
#include "lib/log_pruning.h"

#include "lib/settings.h"
#include "platform/log.h"

namespace molarix {

namespace fs = std::filesystem;

void prune_logs(const fs::path& folder, fs::file_time_type now, const fs::path& open_file) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // Kept apart from `ec`, so one unreadable entry is skipped without ending the loop.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec) || path.extension() != ".log") continue;
        if (!open_file.empty() && fs::equivalent(path, open_file, entry_ec)) continue;
        const auto modified = it->last_write_time(entry_ec);
        // A failed read yields the lowest possible time, which must not be taken for a very old
        // file.
        if (entry_ec) continue;
        if (now - modified > LOG_MAX_AGE) fs::remove(path, entry_ec);
    }
}

void cleanup_old_logs() { prune_logs(molarix_data_dir() / "logs", fs::file_time_type::clock::now(), log::current_file()); }

}  // namespace molarix
