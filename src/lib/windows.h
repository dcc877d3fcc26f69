#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "build_config.h"
#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr std::string_view PRODUCT = "Molarix";
inline constexpr shell::Size DESKTOP_SIZE{1440, 900};
inline constexpr shell::Size MOBILE_SIZE{414, 896};
inline constexpr auto ONLINE_CONNECT_TIMEOUT = std::chrono::milliseconds(1500);

// The script run in every page of the main window before the page's own scripts.
std::string_view main_page_script();

shell::WindowSpec main_window_spec(std::string_view origin, bool mobile);
std::expected<void, std::string> create_main_window(AppState& state, bool mobile);
void show_main();
// The two switches: saved first, then in force; the save's error leaves the switch as it was.
std::expected<void, std::error_code> toggle_mobile_mode(AppState& state);
std::expected<void, std::error_code> sync_notifications_state(AppState& state);

// Rounds the splash card's corners and clears its background where the platform allows it.
void round_splash_card(const std::string& label);

// A window of the built-in page "<label>.html", centred and shown at once.
shell::WindowSpec page_window_spec(std::string label, std::string title, shell::Size inner);
// The same as a small dialog: fixed size, above the other windows.
shell::WindowSpec dialog_window_spec(std::string label, std::string title, shell::Size inner);
// Brings the window of `spec.label` forward when it is open, else opens it.
void show_or_create(const shell::WindowSpec& spec);

shell::WindowSpec bridge_window_spec();
void open_bridge_window(AppState& state);

// Whether the CRM server's host answers on port 443.
bool check_network_online(std::string_view origin);
bool check_network_online();

}  // namespace molarix
