/*
 * Adds small commands to the table when MOLARIX_TEST_HOOKS is defined, and compiles to nothing
 * otherwise. They touch no application state: they give back their input, its length or a fixed
 * word, or send an event to the calling window. All but the last admit any caller, because their
 * guard returns no refusal.
 */
#include "lib/rows.h"

#ifdef MOLARIX_TEST_HOOKS

#include <chrono>
#include <thread>

namespace molarix {

void add_test_rows(std::vector<Command>& table) {
    // Test builds only: a trivial command on each path, for the end-to-end tests and benchmarks.
    auto any = [](const shell::Caller&) -> std::optional<std::string> { return std::nullopt; };
    table.push_back(command<Args>("test_echo", Runs::MainThread, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    // Same body as test_echo; only the place it runs differs, so the two can be compared directly.
    table.push_back(command<Args>("test_echo_task", Runs::Task, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    table.push_back(command<int, Args>("test_echo_after", Runs::Task, any, {"ms", "value"},
                                       [](AppState&, const shell::Caller&, int ms, Args v) -> Answer {
                                           // The wait blocks the thread it runs on, which is why
                                           // this row is a task. Zero or a negative ms does not
                                           // wait at all.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                           return Json(v);
                                       }));
    table.push_back(command<std::string>("test_length", Runs::Task, any, {"value"},
                                         [](AppState&, const shell::Caller&, std::string v) -> Answer {
                                             // Counts bytes and not characters: "é" in UTF-8 gives
                                             // 2.
                                             return Json(v.size());
                                         }));
    table.push_back(command<std::string, Args>(
        "test_emit", Runs::MainThread, any, {"event", "payload"},
        [](AppState&, const shell::Caller& caller, std::string event, Args payload) -> Answer {
            // The event goes to the caller's own label, so the window that asked is the one
            // addressed.
            shell::emit_to(caller.label, event, Json(payload));
            return Json(nullptr);
        }));
    table.push_back(command<>("test_bridge_only", Runs::MainThread, only("bridge"), {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json("bridge"); }));
}

}  // namespace molarix

#endif
