#pragma once

// The desktop services that start-up calls into. Each lives in a file of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/state.h"

namespace molarix {

// Clearing confirmed before the last restart: carried out before anything else is built; gives
// the message to show the user, if any.
std::optional<std::string> run_pending_clear(const std::filesystem::path& data_dir);

// Removes log files older than 30 days.
void cleanup_old_logs();

std::expected<void, std::string> build_tray(AppState& state);
void rebuild_tray(AppState& state);
void update_tray_tooltip(std::uint32_t unread);

void register_diagnostics_hotkey();
void open_password_window();

void schedule_update_checker(AppState& state);

std::optional<std::filesystem::path> launch_agent_path();
void apply_launch_at_login(bool on);

}  // namespace molarix
