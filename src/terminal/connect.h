#pragma once

// Reaching the paired terminal: at its saved address, or found again by discovery when it moved
// (the new address is then saved). Callers hold `cycle_lock`.

#include <expected>
#include <string>

#include "terminal/isapi.h"
#include "terminal/settings.h"
#include "terminal/state.h"

namespace molarix::terminal {

// How the saved settings let a handle use https: pinned to the pairing's key, and never over
// http when the terminal was paired over https.
TlsPolicy tls_policy(const TerminalSettings& settings);

// `settings` is changed in place: the scheme that answered, a pin taken on a first https
// contact, and after a re-finding the new ip and sadp_mac (saved then, a failure to save ignored).
std::expected<Isapi, IsapiError> connect(const TerminalState& state, TerminalSettings& settings,
                                         const std::string& password);

struct Session {
    Isapi isapi;
    TerminalSettings settings;  // as connect left them
};

// Loads the settings and the admin password and connects; the text for the page on failure.
std::expected<Session, std::string> open_saved(const TerminalState& state);

// The text shown for an error met while opening the terminal.
std::string login_problem(const IsapiError& error);

}  // namespace molarix::terminal
