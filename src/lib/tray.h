#pragma once

// The tray icon: its menu as data, the tooltip, and what menu choices and clicks do.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr std::string_view DEVELOPER_CREDIT = "Разработчик: Molarix Lab";

std::vector<shell::MenuEntry> build_tray_menu(const DesktopState& desktop, const std::optional<std::string>& version);
std::expected<void, std::string> build_tray(AppState& state);
void rebuild_tray(AppState& state);
void rebuild_tray_with_update(AppState& state, const std::optional<std::string>& version);
std::string tray_tooltip(std::uint32_t unread);
void update_tray_tooltip(std::uint32_t unread);
void tray_menu_handler(AppState& state, const std::string& id);
// Both stop a running microscope stream first.
void restart_program(AppState& state);
void quit_program(AppState& state);
void tray_click_handler(shell::TrayClick click);
std::string about_text();
void show_about();

}  // namespace molarix
