#include "terminal/kick.h"

namespace molarix::terminal {

// Stands in for the background cycle's kick until it lands in this tree.
void kick(TerminalState&) {}

}  // namespace molarix::terminal
