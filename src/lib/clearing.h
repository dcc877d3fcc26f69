#pragma once

// Clearing of the web caches or data at the next start.

#include <filesystem>
#include <optional>
#include <string>

namespace molarix {

// Clearing confirmed before the last restart: carried out before anything else is built; gives
// the message to show the user, if any.
std::optional<std::string> run_pending_clear(const std::filesystem::path& data_dir);
void open_clear_cache_dialog();

}  // namespace molarix
