#pragma once

// Taking `cycle_lock` with a bound: a cycle, a job drain or a command that finds the terminal
// busy for longer gives up instead of hanging on a terminal that stalls.

#include <chrono>
#include <expected>
#include <mutex>
#include <string>

#include "terminal/connect.h"
#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr auto CYCLE_LOCK_WAIT = std::chrono::minutes(5);
inline constexpr const char* TERMINAL_BUSY_TEXT = "Терминал занят другой операцией — попробуйте ещё раз через минуту";

using Exclusive = std::unique_lock<std::timed_mutex>;

// The held lock, or TERMINAL_BUSY_TEXT after `wait`.
std::expected<Exclusive, std::string> exclusive(TerminalState& state,
                                                std::chrono::milliseconds wait = CYCLE_LOCK_WAIT);

// Runs `work` on the paired terminal's session while holding the lock; the session closes
// before the lock is released. The text for the page when either cannot be had.
template <class Work>
auto with_paired_terminal(TerminalState& state, Work&& work) -> decltype(work(std::declval<Session&>())) {
    auto held = exclusive(state);
    if (!held) return std::unexpected(std::move(held.error()));
    auto session = open_saved(state);
    if (!session) return std::unexpected(std::move(session.error()));
    return work(*session);
}

}  // namespace molarix::terminal
