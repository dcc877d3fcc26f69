/*
 * Waits up to `wait` for the terminal's cycle lock and hands it over held, or returns the busy
 * text.
 */
#include "terminal/exclusive.h"

namespace molarix::terminal {

std::expected<Exclusive, std::string> exclusive(TerminalState& state, std::chrono::milliseconds wait) {
    Exclusive lock(state.cycle_lock, std::defer_lock);
    if (!lock.try_lock_for(wait)) return std::unexpected(TERMINAL_BUSY_TEXT);
    return lock;
}

}  // namespace molarix::terminal
