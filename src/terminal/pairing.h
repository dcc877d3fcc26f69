#pragma once

// Pairing one terminal with the clinic: the terminal is opened with its admin password,
// registered on the CRM server by the eight-character code, its secrets stored sealed and its
// settings written; then the event-push target is written into it, its users are sent, its
// clock and keys read and the live status started afresh. Pairing again replaces everything
// but the journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal/checks.h"
#include "terminal/state.h"

namespace molarix::terminal {

struct PairOutcome {
    std::string name;
    bool push_applied = false;
    std::string push_error;
    std::optional<std::uint64_t> users;
    std::optional<ClockCheck> clock;
    std::optional<ButtonsCheck> buttons;
};

nlohmann::ordered_json to_json(const PairOutcome& outcome);

// The ASCII letters and digits of the code as typed, in upper case; exactly eight of them.
std::expected<std::string, std::string> clean_code(std::string_view typed);

// The checks of the arguments, the pairing under the terminal lock, its journal entries and the
// start of the background work.
std::expected<PairOutcome, std::string> pair_terminal(TerminalState& state, std::string_view code, std::string_view ip,
                                                      const std::string& password);

}  // namespace molarix::terminal
