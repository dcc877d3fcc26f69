#include "terminal/state.h"

namespace molarix::terminal {

void autostart(TerminalState&) {}

}  // namespace molarix::terminal
