#include <gtest/gtest.h>

#include <future>

#include "fake_shell.h"
#include "lib/commands.h"

namespace molarix {
namespace {

const AppContext& context() {
    // The lambda adds the permission before the context becomes const. It opens the test commands
    // to three windows, on local and CRM pages.
    static const AppContext c = [] {
        AppContext ctx = *make_context(embedded_config(), embedded_pages());
        ctx.permissions.push_back({.identifier = "test",
                                   .windows = {"main", "bridge", "diagnostics"},
                                   .pages = {PageKind::Local, PageKind::Crm},
                                   .grants = {"test_echo", "test_echo_task", "test_emit", "test_bridge_only"}});
        return ctx;
    }();
    return c;
}

// When handled is false, the answer is just an empty placeholder error.
struct Call {
    bool handled;
    std::expected<Json, std::string> answer;
};

// The callback refers to the local promise, so this must not return before the answer arrives: an
// answer later than five seconds fails the expectation, but get() still waits for it. A promise
// takes one value, so a second answer would throw.
Call call(AppState& state, const shell::Caller& caller, const std::string& name, Json args) {
    std::promise<std::expected<Json, std::string>> promise;
    shell::Invocation inv{caller, name, std::move(args),
                          [&](std::expected<Json, std::string> r) { promise.set_value(std::move(r)); }};
    if (!invoke_handler(state, inv)) return {false, std::unexpected(std::string())};
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return {true, future.get()};
}

class Dispatch : public testing::Test {
protected:
    AppState state{context(), "https://crm.molarix.example"};
    const shell::Caller bridge{"bridge", "molarix://localhost/bridge.html"};
};

// Names are matched exactly, with case and trailing spaces.
TEST_F(Dispatch, UnknownAndWrongCaseNamesAreNotHandled) {
    EXPECT_FALSE(call(state, bridge, "no_such_command", {}).handled);
    EXPECT_FALSE(call(state, bridge, "Test_echo", {}).handled);
    EXPECT_FALSE(call(state, bridge, "test_echo ", {}).handled);
}

TEST_F(Dispatch, RoutesMainThreadAndTaskCommands) {
    for (const char* name : {"test_echo", "test_echo_task"}) {
        const auto r = call(state, bridge, name, {{"value", {{"a", 1}}}});
        ASSERT_TRUE(r.handled);
        ASSERT_TRUE(r.answer) << r.answer.error();
        EXPECT_EQ(*r.answer, (Json{{"a", 1}}));
    }
}

TEST_F(Dispatch, RefusalsInTheirOrder) {
    struct Case {
        shell::Caller caller;
        std::string command;
        Json args;
        std::string error;
    };
    // The checks run as permission, then arguments, then the command's own caller check. The first
    // two cases fail on the window and on the page. The diagnostics window does hold the
    // permission for test_bridge_only, so its refusal comes from the command itself.
    const Case cases[] = {
        {{"password", "molarix://localhost/password.html"}, "test_echo", {{"value", 1}},
         "Command test_echo not allowed by ACL"},
        {{"main", "https://elsewhere.test/"}, "test_echo", {{"value", 1}}, "Command test_echo not allowed by ACL"},
        {bridge, "test_emit", {{"payload", 1}},
         "invalid args `event` for command `test_emit`: command test_emit missing required key event"},
        {{"diagnostics", "molarix://localhost/diagnostics.html"}, "test_bridge_only", Json::object(),
         "Forbidden caller 'diagnostics'"},
        // Arguments are read before the caller is checked.
        {{"main", "https://crm.molarix.example/"}, "test_emit", {{"event", 5}, {"payload", 1}},
         "invalid args `event` for command `test_emit`: [json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        const auto r = call(state, c.caller, c.command, c.args);
        ASSERT_TRUE(r.handled);
        ASSERT_FALSE(r.answer);
        EXPECT_EQ(r.answer.error(), c.error);
    }
}

TEST_F(Dispatch, OptionalArgumentMayBeMissingOrNull) {
    struct Probe {
        // Answers whether a value arrived, not the value, so that false and missing stay distinct.
        static Answer body(AppState&, const shell::Caller&, std::optional<bool> full) { return Json(full.has_value()); }
    };
    const Command cmd = command<std::optional<bool>>("probe", Runs::MainThread, only("bridge"), {"full"}, Probe::body);
    EXPECT_EQ(*cmd.call(state, bridge, Json::object()), Json(false));
    EXPECT_EQ(*cmd.call(state, bridge, Json()), Json(false));
    EXPECT_EQ(*cmd.call(state, bridge, {{"full", nullptr}}), Json(false));
    EXPECT_EQ(*cmd.call(state, bridge, {{"full", true}}), Json(true));
    // A value of the wrong type is an error and is not treated as missing.
    EXPECT_FALSE(cmd.call(state, bridge, {{"full", "yes"}}));
}

TEST(PageEvents, OnlyTheProgramSendsItsOwnEvents) {
    for (const char* event : {"notifications-changed", "xray-changed", "terminal-changed", "microscope-stream-progress",
                              "microscope-stream-ended"})
        EXPECT_EQ(admit_page_event(event), fmt::format("The event {} is sent only by the program", event)) << event;
    for (const char* event : {"unread-changed", "probe", "Xray-changed", "xray-changed ", ""})
        EXPECT_EQ(admit_page_event(event), std::nullopt) << event;
}

}  // namespace
}  // namespace molarix
