#include "lib/commands.h"

#include <algorithm>
#include <atomic>

#include "lib/acl.h"
#include "lib/rows.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace molarix {

std::optional<std::string> caller_guard(const shell::Caller& caller, std::string_view label) {
    if (caller.label == label) return std::nullopt;
    return fmt::format("Forbidden caller '{}'", caller.label);
}

Guard only(std::string_view label) {
    // The label is copied into the closure, because the guard outlives the view passed in.
    return [label = std::string(label)](const shell::Caller& caller) { return caller_guard(caller, label); };
}

namespace {

std::atomic<std::uint64_t> DISPATCHED{0};
thread_local std::uint64_t RUNNING_ORDER = 0;

std::vector<Command> make_table() {
    std::vector<Command> table;
    add_login_rows(table);
    add_download_rows(table);
    add_xray_rows(table);
    add_terminal_rows(table);
    add_microscope_rows(table);
    add_desktop_rows(table);
#ifdef MOLARIX_TEST_HOOKS
    add_test_rows(table);
#endif
    return table;
}

}  // namespace

std::uint64_t dispatch_order() { return RUNNING_ORDER; }

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = make_table();
    return table;
}

bool invoke_handler(AppState& state, shell::Invocation& invocation) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, invocation.command, &Command::name);
    if (it == table.end()) return false;
    const Command& cmd = *it;
    if (!allowed(state.context.permissions, state.crm_origin, invocation.caller, cmd.name)) {
        invocation.reply(std::unexpected(fmt::format("Command {} not allowed by ACL", cmd.name)));
        return true;
    }
    const std::uint64_t order = ++DISPATCHED;
    if (cmd.runs == Runs::MainThread) {
        RUNNING_ORDER = order;
        invocation.reply(cmd.call(state, invocation.caller, std::move(invocation.args)));
        return true;
    }
    // The arguments move into the task: a large one is never copied on the main thread.
    auto args = std::make_shared<Args>(std::move(invocation.args));
    tasks::spawn([&state, &cmd, order, caller = invocation.caller, args, reply = std::move(invocation.reply)] {
        Answer result = std::unexpected(std::string("command failed"));
        RUNNING_ORDER = order;
        try {
            if (cmd.call_later) return cmd.call_later(state, caller, std::move(*args), reply);
            result = cmd.call(state, caller, std::move(*args));
        } catch (const std::exception& e) {
            log::error("command {} failed: {}", cmd.name, e.what());
        }
        reply(std::move(result));
    });
    return true;
}

std::optional<std::string> admit_invocation(AppState& state, const shell::Caller& caller, const std::string& command) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, command, &Command::name);
    if (it == table.end()) return "Command " + command + " not found";
    if (!allowed(state.context.permissions, state.crm_origin, caller, command))
        return fmt::format("Command {} not allowed by ACL", command);
    return it->guard(caller);
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const Command& c : command_table()) names.push_back(c.name);
    return names;
}

std::optional<std::string> admit_page_event(const std::string& event) {
    // A page sending these would pass for the program: a stream that never ran, a switch that
    // was never turned.
    static constexpr std::array<std::string_view, 5> NATIVE_EVENTS = {
        "notifications-changed", "xray-changed", "terminal-changed", "microscope-stream-progress",
        "microscope-stream-ended"};
    if (std::ranges::find(NATIVE_EVENTS, event) == NATIVE_EVENTS.end()) return std::nullopt;
    return fmt::format("The event {} is sent only by the program", event);
}

}  // namespace molarix
