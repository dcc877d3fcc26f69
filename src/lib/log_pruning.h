#pragma once

// Pruning of old log files: the log keeps every rolled-over file, so each start removes those
// older than 30 days.

#include <chrono>
#include <filesystem>

namespace molarix {

inline constexpr auto LOG_MAX_AGE = std::chrono::seconds(2'592'000);

// Deletes the ".log" files of `folder` modified more than 30 days before `now`, never
// `open_file` (the one the log is writing).
void prune_logs(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                const std::filesystem::path& open_file);
// The data folder's logs, now.
void cleanup_old_logs();

}  // namespace molarix
