#pragma once

namespace molarix::terminal {

// Shared state of the terminal bridge; filled in as the bridge is built.
struct TerminalState {};

// Starts the job poller and the background cycle, once per process.
void autostart(TerminalState& state);

}  // namespace molarix::terminal
