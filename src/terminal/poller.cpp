#include "terminal/poller.h"

#include <system_error>
#include <thread>

#include "platform/lifetime.h"
#include "platform/log.h"
#include "terminal/jobs/jobs.h"
#include "terminal/settings.h"

namespace molarix::terminal {
namespace poller {

std::chrono::seconds poll_once(TerminalState& state, const ServerClient& client, const Drain& drain) {
    if (!load_secret(state, Secret::DeviceKey)) return NOT_PAIRED_WAIT;
    const auto answer = server_with(state, client, "attendance_terminal_job_poll", nlohmann::json::object());
    if (!answer) return answer.error().kind == ServerError::Kind::Offline ? OFFLINE_WAIT : ERROR_WAIT;
    const bool pending = answer->is_object() && answer->contains("pending") && (*answer)["pending"] == true;
    if (pending) drain(state, client);
    return NEXT_POLL_WAIT;
}

void run(TerminalState& state, const ServerClient& client, const Drain& drain, const Sleep& sleep) {
    for (;;) {
        std::chrono::seconds wait = ERROR_WAIT;
        try {
            const lifetime::Work in_flight;
            wait = poll_once(state, client, drain);
        } catch (...) {  // nothing may end the poller; the next poll comes after the error wait
            log::warn("Терминал: сбой опроса заданий");
        }
        if (!sleep(wait)) return;
    }
}

}  // namespace poller

void start_job_poller(TerminalState& state) {
    // Detached: at exit the program waits only a moment for a poll or a job in flight (a job may
    // wait a minute for a finger), and its sleep ends with the program.
    try {
        std::thread([&state] {
            const ServerClient client = http(state);
            poller::run(
                state, client, [](TerminalState& s, const ServerClient& c) { jobs::drain(s, c); },
                [](std::chrono::seconds wait) { return lifetime::sleep_for(wait); });
        }).detach();
    } catch (const std::system_error& e) {
        log::error("Терминал: опрос заданий не запущен: {}", e.what());
    }
}

}  // namespace molarix::terminal
