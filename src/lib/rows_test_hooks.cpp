#include "lib/rows.h"

#ifdef MOLARIX_TEST_HOOKS

namespace molarix {

void add_test_rows(std::vector<Command>& table) {
    // Test builds only: a trivial command on each path, for the end-to-end tests and benchmarks.
    auto any = [](const shell::Caller&) -> std::optional<std::string> { return std::nullopt; };
    table.push_back(command<Args>("test_echo", Runs::MainThread, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    table.push_back(command<Args>("test_echo_task", Runs::Task, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    table.push_back(command<std::string, Args>(
        "test_emit", Runs::MainThread, any, {"event", "payload"},
        [](AppState&, const shell::Caller& caller, std::string event, Args payload) -> Answer {
            shell::emit_to(caller.label, event, Json(payload));
            return Json(nullptr);
        }));
    table.push_back(command<>("test_bridge_only", Runs::MainThread, only("bridge"), {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json("bridge"); }));
}

}  // namespace molarix

#endif
