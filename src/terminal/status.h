#pragma once

// What the Terminal tab shows, and replacing the stored admin password once the terminal has
// accepted it.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "terminal/settings.h"
#include "terminal/state.h"

namespace molarix::terminal {

struct TerminalStatus {
    bool paired = false;
    bool has_password = false;
    bool has_push_password = false;
    TerminalSettings settings;
    Live live;
    std::string ntp_host;  // what the clock correction writes into the terminal, for the tab's question
    nlohmann::ordered_json to_json() const;
};

// Reads the sealed files every time; takes only the `live` lock, never `cycle_lock`, and never
// waits on the keychain.
TerminalStatus status(TerminalState& state);

inline constexpr std::size_t PASSWORD_MAX_BYTES = 64;
inline constexpr const char* ENTER_PASSWORD_TEXT = "Введите пароль admin терминала";

// Checks the password on the terminal under `cycle_lock`, then stores it sealed, clears the
// refused-password stop and starts a cycle. Blocking.
std::expected<void, std::string> set_password(TerminalState& state, const std::string& password);

}  // namespace molarix::terminal
