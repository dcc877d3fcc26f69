// The rows of the pairing, cycle and correction commands in the command table: where they run,
// whom they accept, and their answers before any terminal is paired.

#include <algorithm>

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/commands.h"

namespace molarix {
namespace {

const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// Lives as long as the threads a command may leave running, like the program's own.
AppState& app() {
    static AppState& state = *new AppState(context(), "https://crm.molarix.example");
    static terminal::testing::ScratchDir dir;
    state.terminal.data_dir = dir.path / "Molarix";
    return state;
}

Answer call(const std::string& name, Runs runs, const std::string& caller, const Json& args = Json::object()) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, name, &Command::name);
    EXPECT_NE(it, table.end()) << name;
    if (it == table.end()) return std::unexpected("missing");
    EXPECT_EQ(it->runs, runs) << name;
    return it->call(app(), {caller, "molarix://localhost/bridge.html"}, args);
}

TEST(TerminalCommands, BridgeWindowOnlyAndNothingWithoutAPairing) {
    fake_shell::reset();
    const Json pair_args = {{"code", "AB12CD34"}, {"ip", "192.168.1.108"}, {"password", "p"}};
    struct Case {
        const char* name;
        Runs runs;
        Json args;
        std::optional<std::string> unpaired;  // the answer before pairing; nothing: null
    };
    const Case cases[] = {
        {"terminal_pair", Runs::Task, {{"code", "AB12"}, {"ip", ""}, {"password", ""}}, "Код подключения — 8 символов"},
        {"terminal_fix_clock", Runs::Task, Json::object(), "Сначала подключите терминал"},
        {"terminal_apply_buttons", Runs::Task, Json::object(), "Сначала подключите терминал"},
        {"terminal_apply_push", Runs::Task, Json::object(), "Сначала подключите терминал"},
        {"terminal_sync_now", Runs::MainThread, Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.name, c.runs, "main", c.name == std::string("terminal_pair") ? pair_args : c.args).error(),
                  "Forbidden caller 'main'")
            << c.name;
        const auto answer = call(c.name, c.runs, "bridge", c.args);
        if (c.unpaired) {
            EXPECT_EQ(answer.error(), *c.unpaired) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_TRUE(answer->is_null());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(app().terminal.data_dir));
}

}  // namespace
}  // namespace molarix
