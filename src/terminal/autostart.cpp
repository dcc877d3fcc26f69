/*
 * Starts the job poller and a detached cycle thread, once for a given state, which must outlive
 * that thread because it is captured by reference.
 */
#include <thread>

#include "platform/log.h"
#include "terminal/cycle.h"
#include "terminal/poller.h"
#include "terminal/state.h"

namespace molarix::terminal {

void autostart(TerminalState& state) {
    if (state.autostarted.exchange(true)) return;
    start_job_poller(state);
    try {
        std::thread([&state] { run_cycles(state, real_cycle_clock()); }).detach();
    } catch (const std::system_error& e) {
        log::error("Терминал: фоновый цикл не запущен: {}", e.what());
    }
}

}  // namespace molarix::terminal
