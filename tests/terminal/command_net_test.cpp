// The search command through the command table, against a fake responder in this test's own
// network namespace.

#include <algorithm>

#include <gtest/gtest.h>

#include "fake_sadp.h"
#include "fixture.h"
#include "lib/commands.h"

namespace molarix {
namespace {

using fakes::FakeSadp;

// Built once, on the first call, and kept for the whole process, so the AppState made from it can
// hold on to it without outliving it.
const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// Finds the row by name, checks that it is marked to run as a task, and then calls it directly on
// the test's own thread, so the answer is ready on return.
Answer call(AppState& app, const std::string& caller) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, std::string("terminal_discover"), &Command::name);
    EXPECT_NE(it, table.end());
    EXPECT_EQ(it->runs, Runs::Task);
    return it->call(app, {caller, "molarix://localhost/bridge.html"}, Json::object());
}

TEST(TerminalDiscoverCommand, ListsTerminalsForTheBridgeWindowOnly) {
    terminal::testing::ScratchDir dir;
    fake_shell::reset();
    AppState app{context(), "https://crm.molarix.example"};
    app.terminal.data_dir = dir.path;
    terminal::TerminalSettings settings;
    settings.ip = " 192.168.50.2 ";
    ASSERT_TRUE(terminal::save_settings(app.terminal, settings));
    FakeSadp sadp("192.168.50.2");
    sadp.set_replies({FakeSadp::probe_match("192.168.50.2", "AT300F0001", "a4:d5:c2:01:02:03")});

    EXPECT_EQ(call(app, "main").error(), "Forbidden caller 'main'");
    // The caller is checked before the network is touched: a refused window must not cause a
    // single probe.
    EXPECT_TRUE(sadp.probes().empty());

    // The cycle lock is held elsewhere: the search does not wait for it.
    std::lock_guard busy(app.terminal.cycle_lock);
    const auto found = call(app, "bridge");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    // Comparing the dumped text fixes the order and the types of the fields as well as their
    // values: activated is a boolean and http_port a number, not strings.
    EXPECT_EQ((*found)[0].dump(),
              R"({"ip":"192.168.50.2","model":"AT-300F","serial":"AT300F0001","mac":"a4:d5:c2:01:02:03",)"
              R"("firmware":"V3.2.30build 230101","activated":true,"http_port":80})");
}

}  // namespace
}  // namespace molarix
