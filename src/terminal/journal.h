#pragma once

// The live status and journal of the terminal bridge, and how changes reach the bridge window
// ("terminal-changed", no payload, sent after the lock is released).

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "terminal/state.h"

namespace molarix::terminal {

// "day.month hour:minute" of the current local time.
std::string now_label();

// Puts the entry in front of the journal and logs "Терминал: {message}" (warning for "error",
// information otherwise, control characters of peer text escaped); the same status and message
// as the newest entry only refreshes its time and is not logged again. The message is bounded in
// length. Safe from any thread.
void record(TerminalState& state, const std::string& status, const std::string& message);

// Applies `change` under the `live` lock, then announces the change.
void with_live(TerminalState& state, const std::function<void(Live&)>& change);

// Tells the bridge window to read the terminal status again; never fails for the caller.
void announce_change();

nlohmann::ordered_json to_json(const JournalEntry& entry);
nlohmann::ordered_json to_json(const Live& live);

}  // namespace molarix::terminal
