// Desktop services that are not built yet answer as having nothing to do.
#include "lib/services.h"

namespace molarix {

std::optional<std::string> run_pending_clear(const std::filesystem::path&) { return std::nullopt; }
void cleanup_old_logs() {}
std::expected<void, std::string> build_tray(AppState&) { return {}; }
void rebuild_tray(AppState&) {}
void update_tray_tooltip(std::uint32_t) {}
void register_diagnostics_hotkey() {}
void open_password_window() {}
void schedule_update_checker(AppState&) {}
std::optional<std::filesystem::path> launch_agent_path() { return std::nullopt; }
void apply_launch_at_login(bool) {}

}  // namespace molarix
