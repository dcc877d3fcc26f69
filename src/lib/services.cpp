// Desktop services that are not built yet answer as having nothing to do.
#include "lib/services.h"

namespace molarix {

std::optional<std::string> run_pending_clear(const std::filesystem::path&) { return std::nullopt; }
void open_clear_cache_dialog() {}
void cleanup_old_logs() {}
void register_diagnostics_hotkey() {}
void open_password_window() {}
void schedule_update_checker(AppState&) {}
void open_update_toast(AppState&) {}
std::optional<std::filesystem::path> launch_agent_path() { return std::nullopt; }
void apply_launch_at_login(bool) {}
void toggle_launch_at_login(AppState&) {}

}  // namespace molarix
