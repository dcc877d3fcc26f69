#pragma once

#include "terminal/state.h"

namespace molarix::terminal {

// Runs one extra cycle at once on a thread of its own.
void kick(TerminalState& state);

}  // namespace molarix::terminal
