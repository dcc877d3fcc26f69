#pragma once

// The desktop services that start-up and the tray call into. Each lives in a file of its own;
// the ones not built yet have nothing to do.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/state.h"

namespace molarix {

// Clearing confirmed before the last restart: carried out before anything else is built; gives
// the message to show the user, if any.
std::optional<std::string> run_pending_clear(const std::filesystem::path& data_dir);
void open_clear_cache_dialog();

// Removes log files older than 30 days.
void cleanup_old_logs();

void register_diagnostics_hotkey();
void open_password_window();

void schedule_update_checker(AppState& state);
void open_update_toast(AppState& state);

std::optional<std::filesystem::path> launch_agent_path();
void apply_launch_at_login(bool on);
void toggle_launch_at_login(AppState& state);

}  // namespace molarix
