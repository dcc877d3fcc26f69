#pragma once

// Launch at login.

#include <filesystem>
#include <optional>
#include "lib/state.h"

namespace molarix {

std::optional<std::filesystem::path> launch_agent_path();
void apply_launch_at_login(bool on);
void toggle_launch_at_login(AppState& state);

}  // namespace molarix
