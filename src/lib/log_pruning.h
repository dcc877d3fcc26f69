#pragma once

// Pruning of old log files.

namespace molarix {

// Removes log files older than 30 days.
void cleanup_old_logs();

}  // namespace molarix
