#pragma once

// The job poller: asks the CRM server for queued jobs for the whole life of the program.

#include <chrono>
#include <functional>

#include "terminal/server.h"
#include "terminal/state.h"

namespace molarix::terminal {

// Starts the poller thread; called once per process by `autostart`.
void start_job_poller(TerminalState& state);

namespace poller {

inline constexpr auto NOT_PAIRED_WAIT = std::chrono::seconds(60);
inline constexpr auto OFFLINE_WAIT = std::chrono::seconds(10);
inline constexpr auto ERROR_WAIT = std::chrono::seconds(60);
inline constexpr auto NEXT_POLL_WAIT = std::chrono::seconds(3);

// One poll, with a drain when the server says jobs are pending; gives the wait before the next.
using Drain = std::function<void(TerminalState&, const ServerClient&)>;
std::chrono::seconds poll_once(TerminalState& state, const ServerClient& client, const Drain& drain);

// Sleeps for the wait; false ends the loop (only tests stop it).
using Sleep = std::function<bool(std::chrono::seconds)>;
// The poller's loop: polls at once, then after each wait.
void run(TerminalState& state, const ServerClient& client, const Drain& drain, const Sleep& sleep);

}  // namespace poller
}  // namespace molarix::terminal
