#include "lib/diagnostics.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "fake_shell.h"
#include "lib/commands.h"
#include "platform/file_io.h"
#include "platform/origin.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

class TempDir {
public:
    TempDir() {
        // The counter separates several folders of one test, the process id separates test
        // processes.
        path = fs::temp_directory_path() / ("molarix-diag-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;

private:
    static inline int counter = 0;
};

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(file_io::replace(p, text, 0644));
}

// The same names give the same id, and either name falls back on its own when it is unset or not
// valid Unicode. The first and last cases therefore share one id.
TEST(MachineId, HashesComputerAndUserNamesWithFallbacks) {
    struct Case {
        const char* computer;
        const char* user;
        const char* id;
    } cases[] = {
        {nullptr, nullptr, "a1e868ee6cda926b"},
        {"RECEPTION-PC", "Дилноза", "719d904d75165dda"},
        {nullptr, "anna", "7d07b56c4c683fda"},
        {"\xff", "\xfe", "a1e868ee6cda926b"},  // not valid Unicode: the fallbacks
    };
    for (const auto& c : cases) {
        // Both branches are needed, as a value set for the previous case would otherwise carry
        // over.
        c.computer ? setenv("COMPUTERNAME", c.computer, 1) : unsetenv("COMPUTERNAME");
        c.user ? setenv("USERNAME", c.user, 1) : unsetenv("USERNAME");
        EXPECT_EQ(machine_id_short(), c.id);
    }
    unsetenv("COMPUTERNAME");
    unsetenv("USERNAME");
}

// The code depends on the time: one machine id gives 867-764 and 389-108 at two moments. The
// version goes into the text file but not into the JSON.
TEST(SupportCode, WorkedExamples) {
    const auto at = support_snapshot(1'700'000'000, 1'700'000'000, "a1e868ee6cda926b");
    EXPECT_EQ(at.code, "867-764");
    EXPECT_EQ(at.created_at, "2023-11-14 22:13:20 UTC");
    const auto epoch = support_snapshot(0, 0, "a1e868ee6cda926b");
    EXPECT_EQ(epoch.code, "389-108");
    EXPECT_EQ(epoch.created_at, "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(support_file_text(at),
              "Support code: 867-764\nCreated: 2023-11-14 22:13:20 UTC\nMachine: a1e868ee6cda926b\nVersion: 0.7.3\n");
    EXPECT_EQ(at.to_json().dump(),
              R"({"code":"867-764","created_at":"2023-11-14 22:13:20 UTC","machine_id":"a1e868ee6cda926b"})");
}

TEST(SupportCode, IsWrittenIntoSnapshotsAndStillAnsweredWhenItCannotBe) {
    TempDir data;
    const auto first = generate_support_code(data.path);
    const auto file = data.path / "snapshots" / (first.code + ".txt");
    EXPECT_EQ(*file_io::read(file), support_file_text(first));
    EXPECT_EQ(first.machine_id, machine_id_short());

    // A file stands where a folder is needed, so snapshots cannot be created below it. The code is
    // still answered: three digits, a dash and three digits make 7 characters.
    write(data.path / "blocked", "a file where the data folder should be");
    const auto unwritable = generate_support_code(data.path / "blocked");
    EXPECT_EQ(unwritable.code.size(), 7u);
}

TEST(LogTail, TakesTheNewestLogFileAndItsLastLines) {
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
    TempDir data;
    const fs::path logs = data.path / "logs";
    EXPECT_TRUE(read_log_tail(logs, 80).empty());  // no folder at all

    write(logs / "Molarix.log", hundred);
    auto tail = read_log_tail(logs, 80);
    ASSERT_EQ(tail.size(), 80u);
    EXPECT_EQ(tail.front(), "line 21");
    EXPECT_EQ(tail.back(), "line 100");

    // Newer files that are not ".log" exactly never count.
    const auto later = fs::last_write_time(logs / "Molarix.log") + 10s;
    for (const char* name : {"Molarix.LOG", "Molarix.log.1", "notes.txt"}) {
        write(logs / name, "other\n");
        fs::last_write_time(logs / name, later);
    }
    EXPECT_EQ(read_log_tail(logs, 80).back(), "line 100");

    write(logs / "newer.log", "a\r\nb\r\nlast without end\r");
    fs::last_write_time(logs / "newer.log", later);
    // A carriage return is dropped as part of a line ending. The last one has no newline after it,
    // so it stays in the text.
    EXPECT_EQ(read_log_tail(logs, 80), (std::vector<std::string>{"a", "b", "last without end\r"}));

    // The bytes c3 28 are not valid UTF-8. One bad line empties the whole tail, including the good
    // line before it.
    write(logs / "newer.log", "fine\nbroken \xc3\x28 byte\n");
    // Writing the file again also renews its time, so it is set once more to keep this file the
    // newest for certain.
    fs::last_write_time(logs / "newer.log", later);
    EXPECT_TRUE(read_log_tail(logs, 80).empty());
}

TEST(DirSize, CountsLinksAsThemselves) {
    TempDir data;
    write(data.path / "a.txt", std::string(1000, 'a'));
    write(data.path / "sub" / "deeper" / "b.bin", std::string(2000, 'b'));
    TempDir big;
    write(big.path / "huge", std::string(1 << 20, 'h'));
    fs::create_directory_symlink(big.path, data.path / "link");
    // A link's own size is the length of the path it holds. That is what gets added to the 3000
    // bytes, not the megabyte behind it.
    const auto link_size = fs::read_symlink(data.path / "link").string().size();
    EXPECT_EQ(dir_size(data.path), 3000 + link_size);
    EXPECT_EQ(dir_size(data.path / "missing"), 0u);
}

// Each test gets a new fixture, so the failure count starts at zero and the server has no requests
// recorded.
class UnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_shell::reset();
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        // Without these names the machine id is the fallback one, which the expected request body
        // contains.
        unsetenv("COMPUTERNAME");
        unsetenv("USERNAME");
    }
    void TearDown() override { unsetenv("MOLARIX_TEST_CA_FILE"); }

    // The caller supplies the moment of the attempt, as an offset from t0.
    std::expected<bool, std::string> attempt(std::string_view code, Clock::time_point at) {
        return diagnostics_unlock(state, code, crm.origin() + "/api.php", at);
    }

    fakes::FakeCrm crm;
    AppState state{context(), "https://crm.test"};
    Clock::time_point t0 = Clock::now();
};

TEST_F(UnlockTest, SendsTheDigitsOnlyWhenThereAreEight) {
    // Seven digits, nine digits, eight full-width digits and nothing at all are refused before a
    // request is made.
    for (const char* bad : {"1234567", "123456789", "１２３４５６７８", ""}) {
        EXPECT_EQ(attempt(bad, t0).error(), "Код — 8 цифр из Developer Mode") << bad;
    }
    EXPECT_TRUE(crm.received().empty());

    crm.script({400, "{}"});
    // Spaces and the dash are dropped before counting, so this is sent as 12345678. The answer 400
    // is a rejection of the code, not an error.
    EXPECT_EQ(attempt(" 1234-56 78", t0), false);
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.path, "/api.php");
    EXPECT_EQ(got.query, "action=desktop_access_redeem");
    EXPECT_EQ(got.header("User-Agent"), USER_AGENT);
    EXPECT_EQ(got.header("Authorization"), std::nullopt);
    EXPECT_EQ(got.body, R"({"code":"12345678","machine":"a1e868ee6cda926b","purpose":"diagnostics"})");
}

// There are three outcomes: accepted, rejected, and an error that says nothing about the code.
// Acceptance takes status 200 together with a boolean true, so the string "true" and a 403 with a
// true body are both rejections. A redirect is not followed but reported like any other unexpected
// status.
TEST(Redeem, EveryAnswerOfTheServer) {
    fakes::FakeCrm crm;
    setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
    struct Case {
        fakes::Reply reply;
        std::expected<bool, std::string> verdict;
    } cases[] = {
        {{200, R"({"ok":true})"}, true},
        {{200, R"({"ok":"true"})"}, false},
        {{200, R"({"ok":false})"}, false},
        {{200, R"({"status":"fine"})"}, false},
        {{200, "<html>"}, false},
        {{400, ""}, false},
        {{403, R"({"ok":true})"}, false},
        {{429, ""}, std::unexpected("Слишком много попыток — подождите 15 минут")},
        {{500, ""}, std::unexpected("Сервер ответил 500 — диагностика недоступна")},
        {{302, ""}, std::unexpected("Сервер ответил 302 — диагностика недоступна")},
    };
    for (const auto& c : cases) {
        crm.script(c.reply);
        EXPECT_EQ(redeem_diagnostics_code(crm.origin() + "/api.php", "12345678"), c.verdict) << c.reply.status << c.reply.body;
    }
    // Nothing is expected to listen on port 1, so the connection itself fails.
    EXPECT_EQ(redeem_diagnostics_code("https://127.0.0.1:1/api.php", "12345678").error(),
              "Нет связи с сервером — диагностика недоступна");
    unsetenv("MOLARIX_TEST_CA_FILE");
}

TEST_F(UnlockTest, ThirdRejectionLocksOutForThirtySecondsAndErrorsDoNotCount) {
    // Answers each request for which no reply has been scripted.
    crm.set_fallback({403, ""});
    EXPECT_EQ(attempt("11111111", t0), false);
    EXPECT_EQ(attempt("11111111", t0 + 1s), false);
    crm.script({503, ""});
    EXPECT_EQ(attempt("11111111", t0 + 2s).error(), "Сервер ответил 503 — диагностика недоступна");
    // The 503 in between was not a verdict on the code, so the count stays at two.
    EXPECT_EQ(state.desktop.unlock_failures.load(), 2u);
    EXPECT_EQ(attempt("11111111", t0 + 3s), false);  // the third rejection, asked of the server
    // Three rejections and the 503 make four requests. The count must not change while the lockout
    // runs.
    EXPECT_EQ(crm.received().size(), 4u);

    // The lockout runs from the third rejection at 3 s: at 13 s, 30 - 10 = 20 seconds are left.
    // The last millisecond is rounded up to 1, so the message does not say 0.
    EXPECT_EQ(attempt("11111111", t0 + 13s).error(), "Подождите 20 сек перед следующей попыткой");
    EXPECT_EQ(attempt("11111111", t0 + 3s + 29'999ms).error(), "Подождите 1 сек перед следующей попыткой");
    EXPECT_EQ(crm.received().size(), 4u);
    EXPECT_EQ(attempt("11111111", t0 + 33s), false);  // 30 s on: the server is asked again
    // The rejection at 33 s started a new lockout, of which one second has passed.
    EXPECT_EQ(attempt("11111111", t0 + 34s).error(), "Подождите 29 сек перед следующей попыткой");
    // Attempts turned away by the lockout do not count, so only the four rejections by the server
    // are here.
    EXPECT_EQ(state.desktop.unlock_failures.load(), 4u);
}

TEST_F(UnlockTest, AcceptanceResetsTheCountClosesTheCodeWindowAndOpensDiagnostics) {
    open_password_window();
    ASSERT_TRUE(shell::window_exists("password"));
    state.desktop.unlock_failures.store(5);
    // Five failures would lock the window, but the last lies 40 s back, beyond the 30 s lockout,
    // so the server is asked.
    state.desktop.unlock_failed_at.value = t0 - 40s;
    crm.script({200, R"({"ok":true})"});
    EXPECT_EQ(attempt("8765 4321", t0), true);
    EXPECT_EQ(state.desktop.unlock_failures.load(), 0u);
    EXPECT_FALSE(state.desktop.unlock_failed_at.value);
    EXPECT_FALSE(shell::window_exists("password"));
    EXPECT_FALSE(shell::window_exists("diagnostics"));  // not before its short pause
    // The window opens after a delay in real time, which the supplied clock does not control. The
    // extra 200 ms leaves room for it to appear.
    std::this_thread::sleep_for(DIAGNOSTICS_OPEN_DELAY + 200ms);
    ASSERT_TRUE(shell::window_exists("diagnostics"));
    const auto spec = fake_shell::recorder().windows.at("diagnostics").spec;
    EXPECT_EQ(spec.title, "Molarix — Диагностика");
    EXPECT_EQ(spec.inner, (shell::Size{720, 580}));
    EXPECT_TRUE(spec.resizable);
    EXPECT_FALSE(spec.always_on_top);
}

TEST(DiagnosticsReport, FieldsInOrderWithTheMainWindow) {
    fake_shell::reset();
    TempDir data;
    write(data.path / "logs" / "Molarix.log", "[2026-12-19 10:00:00][INFO] started\n");
    // The log line above is 36 bytes long, so both files together make exactly 1048576 bytes,
    // which is 1.0 in the report. The log size is a part of the cache size.
    write(data.path / "settings.json", std::string(1048576 - 36, 's'));
    // This origin does not answer, which is why network_online is expected to be false below.
    AppState state{context(), "https://127.0.0.1:1"};
    state.desktop.mobile_mode.store(true);
    shell::WindowSpec main;
    main.label = "main";
    main.page = "https://crm.test/";
    main.visible = true;
    ASSERT_TRUE(shell::create_window(main));
    const auto info = get_diagnostics(state, data.path);
    std::vector<std::string> keys;
    // The order of the keys is compared as well, so a field that moves fails the test.
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "os_arch", "cache_dir", "cache_size_mb", "log_dir",
                                              "log_size_mb", "notifications_enabled", "bridge_running", "mobile_mode",
                                              "user_agent", "shell_version", "main_url", "main_visible", "log_tail",
                                              "network_online"}));
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["cache_dir"], data.path.string());
    EXPECT_DOUBLE_EQ(info["cache_size_mb"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(info["log_size_mb"].get<double>(), 36.0 / 1048576.0);
    EXPECT_EQ(info["main_url"], "https://crm.test/");
    EXPECT_EQ(info["main_visible"], true);
    EXPECT_EQ(info["mobile_mode"], true);
    EXPECT_EQ(info["log_tail"], (std::vector<std::string>{"[2026-12-19 10:00:00][INFO] started"}));
    EXPECT_EQ(info["network_online"], false);

    // The call answers false, yet it still brings the main window to the front.
    EXPECT_FALSE(open_main_devtools());
    EXPECT_TRUE(fake_shell::recorder().windows.at("main").focused);
}

// Nothing could open the folder: the desktop's words, as the microscope's folder answers them.
TEST(DiagnosticsCommands, OpeningAFolderAnswersWhatTheDesktopSaid) {
    TempDir home;
    setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    AppState state{context(), "https://crm.test"};
    const auto& table = command_table();
    const auto run = [&](const char* name) {
        return std::ranges::find(table, std::string(name), &Command::name)->call(state, {"diagnostics", ""}, {});
    };
    const std::string none = "No application is registered as handling this file";
    const fs::path data = home.path / "Molarix";
    for (const std::optional<std::string>& error : {std::optional<std::string>{}, std::optional{none}}) {
        fake_shell::reset();
        fake_shell::recorder().open_error = error;
        const Answer expected = error ? Answer(std::unexpected(*error)) : Answer(Json(nullptr));
        EXPECT_EQ(run("open_log_folder"), expected);
        EXPECT_EQ(run("open_cache_folder"), expected);
        EXPECT_EQ(fake_shell::recorder().opened, (std::vector<std::string>{(data / "logs").string(), data.string()}));
    }
    unsetenv("XDG_DATA_HOME");
}

TEST(DiagnosticsCommands, ServeOnlyTheirWindow) {
    AppState state{context(), "https://crm.test"};
    const auto& table = command_table();
    for (const char* name : {"get_diagnostics", "open_main_devtools", "open_log_folder", "get_log_path",
                             "generate_support_code"}) {
        const auto it = std::ranges::find(table, std::string(name), &Command::name);
        ASSERT_NE(it, table.end()) << name;
        // The caller's label is enough for the refusal; the page and the arguments are left empty.
        EXPECT_EQ(it->call(state, {"password", ""}, {}).error(), "Forbidden caller 'password'") << name;
    }
    const auto unlock = std::ranges::find(table, std::string("diagnostics_unlock"), &Command::name);
    // Here the diagnostics window is the one refused. The code argument is well formed, so the
    // error can only be about the caller.
    EXPECT_EQ(unlock->call(state, {"diagnostics", ""}, {{"code", "12345678"}}).error(), "Forbidden caller 'diagnostics'");
}

}  // namespace
}  // namespace molarix
