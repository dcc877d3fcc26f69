#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr auto SPLASH_DURATION = std::chrono::milliseconds(1800);

// The program: returns the exit code when the process is about to end.
int run();

std::expected<void, std::string> setup_hook(AppState& state, std::optional<std::string> clearing_message);
// True when a requested close is to be prevented.
bool window_event_handler(AppState& state, const std::string& label, shell::WindowEvent event);
void bridge_close_worker(const std::string& label, microscope::StreamState& stream);
void schedule_splash_close();
void diagnostics_hotkey_handler(const shell::Shortcut& shortcut);
void unread_listener(const std::string& payload);
shell::Handlers make_handlers(AppState& state, std::optional<std::string> clearing_message);

}  // namespace molarix
