#include "lib/windows.h"


namespace molarix {

shell::WindowSpec main_window_spec(std::string_view origin, bool mobile) {
    shell::WindowSpec w;
    w.label = "main";
    w.page = std::string(origin);
    w.title = "Molarix";
    w.inner = mobile ? shell::Size{414, 896} : shell::Size{1440, 900};
    w.min = shell::Size{360, 600};
    w.visible = false;
    w.centered = true;
    w.icon = "logo-512.png";
    w.file_drop = false;
    return w;
}

std::expected<void, std::string> create_main_window(AppState& state, bool mobile) {
    return shell::create_window(main_window_spec(state.crm_origin, mobile));
}

void show_main() {
    if (!shell::window_exists("main")) return;
    (void)shell::show_window("main");
    (void)shell::unminimize_window("main");
    (void)shell::focus_window("main");
}

void round_splash_card(const std::string& label) { shell::round_card(label, 18.0); }

}  // namespace molarix
