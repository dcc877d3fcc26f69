#pragma once

// The background cycle: once a minute, without the user, the bridge asks the CRM server for the
// terminal's state, reaches the terminal (finding it again when it moved), keeps its event-push
// target in place, reads its clock, sends the events the server misses, checks the keys and
// sends the user list hourly, and reports a heartbeat. What it saw goes to the live status.

#include <chrono>
#include <functional>

#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr std::chrono::seconds FIRST_CYCLE_DELAY{20};
inline constexpr std::chrono::seconds CYCLE_PAUSE{60};
inline constexpr std::chrono::seconds USERS_SYNC_INTERVAL{3600};

// The cycle's sense of time, given from outside so that tests need not wait for it.
struct CycleClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits that long; false ends the cycle loop (only tests stop it).
    std::function<bool(std::chrono::seconds)> sleep;
};

const CycleClock& real_cycle_clock();

// One cycle; never fails: every problem ends up in the live status, the journal or the heartbeat.
void cycle(TerminalState& state, const CycleClock& clock = real_cycle_clock());

// The cycle thread's body: the first cycle after FIRST_CYCLE_DELAY, then CYCLE_PAUSE after the
// end of each.
void run_cycles(TerminalState& state, const CycleClock& clock);

// One extra cycle at once on a thread of its own.
void kick(TerminalState& state);

}  // namespace molarix::terminal
