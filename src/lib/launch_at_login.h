#pragma once

// Launch at login: a per-user file that the desktop reads at the next login, refreshed at every
// start so that it names the program where it now is. On Linux the file is the XDG autostart
// entry, and the switch is on when the entry is there and the session's reader (GIO) takes it;
// the property list is what the macOS build writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/state.h"

namespace molarix {

// "$XDG_CONFIG_HOME/autostart/{identifier}.desktop", "~/.config/autostart/..." when that is
// unset; nothing without a home folder.
std::optional<std::filesystem::path> launch_agent_path();
bool launch_at_login_on();

// The autostart entry that starts `executable` (a path without '%').
std::string autostart_entry(std::string_view executable);
// The launch agent property list of the macOS build.
std::string launch_agent_plist(std::string_view identifier, std::string_view executable);

// Writes (only when its content differs) or deletes the file at `file` for `executable`.
void apply_launch_at_login_at(const std::optional<std::filesystem::path>& file,
                              const std::optional<std::filesystem::path>& executable, bool on);
void apply_launch_at_login(bool on);
// At start: an existing entry is pointed at the program's current place.
void refresh_launch_at_login();
void toggle_launch_at_login(AppState& state);

}  // namespace molarix
