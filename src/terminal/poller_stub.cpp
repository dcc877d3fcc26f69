#include "terminal/poller.h"

namespace molarix::terminal {

// Stands in for the job poller until it lands in this tree.
void start_job_poller(TerminalState&) {}

}  // namespace molarix::terminal
