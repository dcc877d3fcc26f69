#pragma once

// The job poller: asks the CRM server for queued jobs for the whole life of the program.

#include "terminal/state.h"

namespace molarix::terminal {

// Starts the poller thread; called once per process by `autostart`.
void start_job_poller(TerminalState& state);

}  // namespace molarix::terminal
