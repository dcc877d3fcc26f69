// The status and password commands through the command table; the password is checked on a
// fake terminal on a LAN address in this test's own network namespace.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"

#include "jobs_fixture.h"
#include "lib/commands.h"
#include "terminal/journal.h"

namespace molarix {
namespace {

using terminal::Secret;

// Calls the status and password commands as a page would: row finds the command in the real table,
// and call passes it a caller label, a page address and JSON arguments. The password tests point
// the AppState at the paired fixture's data folder and server address, so the command works on the
// settings and password sealed there. They then look at its answer, the stored secret, the live
// state and the announced events. An accepted password starts background work on the same state,
// which is why live data is read under its mutex and tear-down waits for that work to end.
const AppContext& context() {
    // Built at the first call and kept until the process ends, so both AppState objects made in
    // this file get the same context.
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// Searches the real table by name, so a renamed or unregistered command is reported here with the
// name that was asked for.
const Command& row(const std::string& name) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, name, &Command::name);
    EXPECT_NE(it, table.end()) << name;
    return *it;
}

// The page address stays fixed, which leaves the caller label as the one part of the origin that
// tests vary. Commands without arguments get an empty object, not null.
Answer call(AppState& app, const std::string& name, const std::string& caller, const Json& args = Json::object()) {
    return row(name).call(app, {caller, "molarix://localhost/bridge.html"}, args);
}

TEST(TerminalStatusCommand, AnEmptyDataFolderReadsAsNothingPaired) {
    terminal::testing::ScratchDir dir;
    fake_shell::reset();
    AppState app{context(), "https://crm.molarix.example"};
    // Names a subfolder that does not exist yet, so the check at the end can tell whether reading
    // the status created it.
    app.terminal.data_dir = dir.path / "Molarix";
    // The command runs on the main thread, so whatever it reads must not block; the store tests
    // check that for the keychain.
    EXPECT_EQ(row("terminal_status").runs, Runs::MainThread);
    EXPECT_EQ(call(app, "terminal_status", "main").error(), "Forbidden caller 'main'");
    const auto got = call(app, "terminal_status", "bridge");
    ASSERT_TRUE(got) << got.error();
    // Compares the dumped text, which fixes key names, key order and defaults together. Null marks
    // facts not known yet, such as reachable, server_online, clock and users, as opposed to a
    // known false or zero. A new field in the status must be added here at its place.
    EXPECT_EQ(got->dump(),
              R"({"paired":false,"has_password":false,"has_push_password":false,)"
              R"("settings":{"terminal_id":"","name":"","model":"","serial":"","mac":"","sadp_mac":"","firmware":"",)"
              R"("ip":"","scheme":"","push_host":"","push_port":0,"push_path":"","push_protocol":"","push_user":"",)"
              R"("push_applied":false,"tls_pin":""},)"
              R"("live":{"reachable":null,"auth_failed":false,"revoked":false,"server_online":null,"last_contact":"",)"
              R"("last_error":"","clock":null,"clock_skew_warn":false,"buttons":null,"gaps":0,"last_backfill":"",)"
              R"("users":null,"journal":[]},"ntp_host":")" + std::string(NTP_HOST) + R"("})");
    EXPECT_FALSE(std::filesystem::exists(app.terminal.data_dir));
}

// Joins the command's own AppState to the paired terminal fixture. Both sides use one data folder,
// so a secret sealed by the fixture is the one the command replaces.
class PasswordCommand : public terminal::testing::PairedTerminal {
protected:
    // The base set-up must come first, because it fills the state whose folder and address are
    // copied here.
    void SetUp() override {
        PairedTerminal::SetUp();
        app.terminal.data_dir = state.data_dir;
        app.terminal.api_url = state.api_url;
    }
    // An accepted password starts a one-off cycle on this state: it must end before the state goes.
    void TearDown() override {
        // Polls for up to 30 seconds: 1500 rounds of 20 ms each. It ends at once when no cycle was
        // started, as in the tests where the password is refused.
        for (int i = 0; i < 1500 && app.terminal.one_off_cycles.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(app.terminal.one_off_cycles.load(), 0) << "a one-off cycle still runs";
        PairedTerminal::TearDown();
    }
    Answer set(const std::string& password, const std::string& caller = "bridge") {
        return call(app, "terminal_set_password", caller, {{"password", password}});
    }
    // Opens the sealed file again on each call, so it shows what is on disk and not what the
    // command remembers.
    std::optional<std::string> stored() { return terminal::load_secret(app.terminal, Secret::AdminPassword); }
    bool auth_failed() {
        // A one-off cycle may be changing the live state on another thread while the test reads
        // it.
        std::lock_guard lock(app.terminal.live.mutex);
        return app.terminal.live.value.auth_failed;
    }
    // Returns a copy made under the lock, so the test can walk the entries after the lock is
    // released.
    std::vector<terminal::JournalEntry> entries() {
        std::lock_guard lock(app.terminal.live.mutex);
        return {app.terminal.live.value.journal.begin(), app.terminal.live.value.journal.end()};
    }

    AppState app{context(), "https://crm.molarix.example"};
};

// The order of the checks shows in the messages: first the caller, then the password's length,
// then whether a terminal is connected. Each refusal must come before any request to the terminal.
TEST_F(PasswordCommand, ChecksComeBeforeTheTerminalIsContacted) {
    EXPECT_EQ(row("terminal_set_password").runs, Runs::Task);
    EXPECT_EQ(set("x", "main").error(), "Forbidden caller 'main'");
    EXPECT_EQ(set("").error(), "Введите пароль admin терминала");
    EXPECT_EQ(set(std::string(65, 'a')).error(), "Введите пароль admin терминала");
    std::string letters;  // 40 letters, 80 bytes
    for (int i = 0; i < 40; ++i) letters += "ж";
    // The limit of 64 counts bytes, not letters: these 40 letters take two bytes each in UTF-8, 80
    // in all, and are refused like the 65 plain ones.
    EXPECT_EQ(set(letters).error(), "Введите пароль admin терминала");
    EXPECT_TRUE(terminal.received().empty());

    // Saving default settings removes the connected terminal but leaves the sealed password alone,
    // so a password of valid length now reaches the last check.
    ASSERT_TRUE(terminal::save_settings(app.terminal, {}));
    EXPECT_EQ(set("Admin12345").error(), "Сначала подключите терминал");
    EXPECT_TRUE(terminal.received().empty());
    EXPECT_EQ(stored(), terminal::testing::PASSWORD);
}

TEST_F(PasswordCommand, ARefusedPasswordChangesNothing) {
    // Set to true beforehand, since the default false could not show whether a refused password
    // left the flag alone.
    app.terminal.live.value.auth_failed = true;
    // The terminal's password differs from the typed one by a single trailing blank, which must be
    // enough for a refusal.
    terminal.set_password("New pass ");
    EXPECT_EQ(set("New pass").error(),
              "Терминал не принял пароль admin. Проверьте пароль: после нескольких ошибок терминал временно блокирует вход");
    EXPECT_EQ(stored(), terminal::testing::PASSWORD);
    EXPECT_TRUE(auth_failed());
    EXPECT_TRUE(entries().empty());
}

TEST_F(PasswordCommand, AnAcceptedPasswordIsStoredAsTypedAndLiftsTheStop) {
    app.terminal.live.value.auth_failed = true;
    // Ten bytes with the blanks plus 54 make exactly 64, the longest length accepted. Trimming
    // either end would change what is sent and stored.
    const std::string typed = " New pass " + std::string(54, 'x');  // 64 bytes, blanks kept
    terminal.set_password(typed);
    // Clears the recorded events, so that those counted below come from the command and not from
    // the set-up.
    fake_shell::reset();
    const auto got = set(typed);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json(nullptr));
    EXPECT_EQ(stored(), typed);
    EXPECT_FALSE(auth_failed());
    const auto journal = entries();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].status, "ok");
    EXPECT_EQ(journal[0].message, "пароль терминала обновлён");
    int changed = 0;
    // Adds one for each event that has both the right target and the right name; the exact total
    // is checked, so a missing or an extra announcement fails.
    for (const auto& e : fake_shell::recorder().events) changed += e.target == "bridge" && e.event == "terminal-changed";
    EXPECT_EQ(changed, 2);
    // The settings are saved as the opening left them.
    EXPECT_EQ(terminal::load_settings(app.terminal).scheme, "http");
}

TEST_F(PasswordCommand, AnUnreachableTerminalIsNamedAsSuch) {
    // Destroys the fake terminal in place so that nothing answers at its address while the command
    // runs.
    terminal.~FakeTerminal();
    const auto got = set("Other");
    // Rebuilt in the same storage before any check, because the fixture will later destroy this
    // member and needs a live object there.
    new (&terminal) fakes::FakeTerminal(terminal::testing::terminal_on_lan());
    // The command's own opening words are followed by the text of IsapiError::unreachable, so a
    // change to either shows up here.
    EXPECT_EQ(got.error(), "Не удалось связаться с терминалом: терминал не отвечает в локальной сети");
    EXPECT_EQ(stored(), terminal::testing::PASSWORD);
}

}  // namespace
}  // namespace molarix
