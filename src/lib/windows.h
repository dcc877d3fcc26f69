#pragma once

#include <string>
#include <string_view>

#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr std::string_view PRODUCT = "Molarix";
inline constexpr std::string_view VERSION = "0.7.3";

shell::WindowSpec main_window_spec(std::string_view origin, bool mobile);
std::expected<void, std::string> create_main_window(AppState& state, bool mobile);
void show_main();

// Rounds the splash card's corners and clears its background where the platform allows it.
void round_splash_card(const std::string& label);

}  // namespace molarix
