#include "lib/launch_at_login.h"

namespace molarix {

std::optional<std::filesystem::path> launch_agent_path() { return std::nullopt; }
void apply_launch_at_login(bool) {}
void toggle_launch_at_login(AppState&) {}

}  // namespace molarix
