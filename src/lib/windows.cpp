#include "lib/windows.h"

#include "lib/tray.h"
#include "platform/net.h"
#include "platform/origin.h"

std::span<const molarix::EmbeddedFile> molarix_main_page_script_file();

namespace molarix {

std::string_view main_page_script() {
    const auto files = molarix_main_page_script_file();
    // The view points straight into the embedded file and copies nothing. At least one embedded
    // file must exist, since the first is read without a check.
    return {reinterpret_cast<const char*>(files[0].data.data()), files[0].data.size()};
}

shell::WindowSpec main_window_spec(std::string_view origin, bool mobile) {
    shell::WindowSpec w;
    w.label = "main";
    w.page = std::string(origin);
    w.title = "Molarix";
    w.inner = mobile ? MOBILE_SIZE : DESKTOP_SIZE;
    w.min = shell::Size{360, 600};
    // The main window starts hidden, so it stays unseen until something such as show_main shows
    // it.
    w.visible = false;
    w.centered = true;
    w.icon = "icon-512.png";
    w.file_drop = false;
    w.init_script = std::string(main_page_script());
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

// A switch that could not be saved keeps its old state: the next start would show that one.
std::expected<void, std::error_code> toggle_mobile_mode(AppState& state) {
    const bool mobile = !state.desktop.mobile_mode.load();
    auto saved = AppSettings{.notifications_enabled = state.desktop.notifications_enabled.load(), .mobile_mode = mobile}.save();
    if (!saved) return saved;
    state.desktop.mobile_mode.store(mobile);
    if (!shell::window_exists("main")) return {};
    (void)shell::resize_window("main", mobile ? MOBILE_SIZE : DESKTOP_SIZE);
    (void)shell::center_window("main");
    return {};
}

std::expected<void, std::error_code> sync_notifications_state(AppState& state) {
    const bool enabled = !state.desktop.notifications_enabled.load();
    auto saved = AppSettings{.notifications_enabled = enabled, .mobile_mode = state.desktop.mobile_mode.load()}.save();
    if (!saved) return saved;
    state.desktop.notifications_enabled.store(enabled);
    shell::emit_all("notifications-changed", enabled);
    return {};
}

void round_splash_card(const std::string& label) { shell::round_card(label, 18.0); }

shell::WindowSpec page_window_spec(std::string label, std::string title, shell::Size inner) {
    shell::WindowSpec w;
    // The page name must be built before the label is moved from on the next line.
    w.page = label + ".html";
    w.label = std::move(label);
    w.title = std::move(title);
    w.inner = inner;
    w.centered = true;
    w.visible = true;
    w.devtools = false;
    w.icon = "icon-512.png";
    return w;
}

shell::WindowSpec dialog_window_spec(std::string label, std::string title, shell::Size inner) {
    shell::WindowSpec w = page_window_spec(std::move(label), std::move(title), inner);
    w.resizable = false;
    w.always_on_top = true;
    return w;
}

void show_or_create(const shell::WindowSpec& spec) {
    if (shell::window_exists(spec.label)) {
        (void)shell::show_window(spec.label);
        (void)shell::focus_window(spec.label);
        return;
    }
    (void)shell::create_window(spec);
}

shell::WindowSpec bridge_window_spec() {
    shell::WindowSpec w = page_window_spec("bridge", "Molarix - Bridge", {1280, 800});
    w.min = shell::Size{960, 640};
    return w;
}

void open_bridge_window(AppState& state) {
    if (shell::window_exists("bridge")) {
        (void)shell::unminimize_window("bridge");
        (void)shell::show_window("bridge");
        (void)shell::focus_window("bridge");
        return;
    }
    // A failed creation returns here, so the running flag and the tray change only once the window
    // exists.
    if (!shell::create_window(bridge_window_spec())) return;
    state.desktop.bridge_running.store(true);
    rebuild_tray(state);
}

bool check_network_online(std::string_view origin) {
    const auto host = net::origin_host(origin);
    // An origin that yields no host counts as offline, without a connection attempt.
    if (!host) return false;
    return net::tcp_reachable(*host, 443, ONLINE_CONNECT_TIMEOUT);
}

bool check_network_online() { return check_network_online(crm_origin()); }

}  // namespace molarix
