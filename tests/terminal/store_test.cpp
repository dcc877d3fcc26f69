// The terminal settings file, the sealed secrets and the journal.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/protect.h"
#include "fixture.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/keychain_memory.h"
#include "terminal/journal.h"
#include "terminal/peer_text.h"
#include "terminal/status.h"

namespace molarix::terminal {
namespace {

using TerminalStore = testing::WithState;

// Exercises what the terminal state keeps on disk and in memory: the settings file, the sealed
// secrets, the journal and the status drawn from them. This helper plants raw bytes where
// save_settings or seal would write, so the tests can show readers falling back to defaults or to
// no value when a file is damaged. On the memory side, record and with_live change the shared live
// state and announce each change to the page, and to_json and status turn it into what the page
// shows. The last two tests also follow peer text into the log and a slow keychain read on a
// second thread.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(file_io::replace(path, bytes, 0600));
}

// Checks the file twice: through the reader, which must give back an equal object, and as text,
// which fixes the layout.
TEST_F(TerminalStore, SettingsRoundTripInKeyOrder) {
    TerminalSettings s;
    s.serial = "SERIAL0001";
    s.ip = "192.168.1.64";
    s.push_port = 8443;
    s.push_applied = true;
    s.tls_pin = "sha256//abc=";
    ASSERT_TRUE(save_settings(state, s));
    EXPECT_EQ(load_settings(state), s);
    const auto text = file_io::read(settings_file(state)).value();
    // Unset fields are written as empty strings too. The text is indented by two spaces, follows a
    // fixed key order and ends without a newline.
    EXPECT_TRUE(text.starts_with("{\n  \"terminal_id\": \"\",\n  \"name\": \"\",\n")) << text;
    EXPECT_TRUE(text.ends_with("\"push_applied\": true,\n  \"tls_pin\": \"sha256//abc=\"\n}")) << text;
    // The mask drops everything but the permission bits; what is left must be read and write for
    // the owner, 0600.
    EXPECT_EQ(std::filesystem::status(settings_file(state)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file with one bad field loads as if it were absent, so a good serial next to a bad port is
// dropped as well.
TEST_F(TerminalStore, SettingsReaderTakesAllOrNothing) {
    struct Case {
        const char* text;
        bool loads;
    };
    // Ports must be JSON integers from 0 to 65535: 65535 loads, while 70000, -1 and the string
    // "80" do not. A number for a boolean, a repeated key, a root that is no object, and text
    // after the closing brace also discard the whole file.
    const Case cases[] = {
        {R"({"serial":"S","extra":{"x":1}})", true},  // unknown keys are ignored
        {R"({"serial":"S"})", true},                  // and missing ones default (no tls_pin in older files)
        {R"({"serial":"S","push_port":65535})", true},
        {R"({"serial":"S","push_port":70000})", false},
        {R"({"serial":"S","push_port":-1})", false},
        {R"({"serial":"S","push_port":"80"})", false},
        {R"({"serial":"S","push_applied":1})", false},
        {R"({"serial":"S","serial":"T"})", false},
        {R"({"serial":5})", false},
        {R"(["serial"])", false},
        {R"({"serial":"S"} x)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write(settings_file(state), c.text);
        // The serial serves as the marker: "S" means the file was taken, and an empty string means
        // the defaults were returned.
        EXPECT_EQ(load_settings(state).serial, c.loads ? "S" : "") << c.text;
    }
    std::filesystem::remove(settings_file(state));
    EXPECT_EQ(load_settings(state), TerminalSettings{});
}

// seal stores whatever it is given; the form of a value is judged by load_secret. A reader must
// therefore expect no value even when the file exists and opens.
TEST_F(TerminalStore, SecretsCountOnlyWhenSealedHereAndValid) {
    const std::string key(64, 'a');
    // A device key is exactly 64 hexadecimal digits. One fewer, one more, or a "g" in the last
    // place makes it invalid.
    const std::pair<std::string, bool> keys[] = {
        {key, true}, {std::string(63, 'a'), false}, {std::string(65, 'a'), false}, {std::string(63, 'a') + "g", false}};
    for (const auto& [value, valid] : keys) {
        seal(Secret::DeviceKey, value);
        EXPECT_EQ(load_secret(state, Secret::DeviceKey).has_value(), valid) << value;
    }
    seal(Secret::AdminPassword, "пароль");
    EXPECT_EQ(load_secret(state, Secret::AdminPassword), "пароль");
    seal(Secret::PushPassword, "");
    EXPECT_EQ(load_secret(state, Secret::PushPassword), std::nullopt);
    // These two bytes can't occur in UTF-8, so the password opens but is not returned.
    seal(Secret::PushPassword, "\xFF\xFE");
    EXPECT_EQ(load_secret(state, Secret::PushPassword), std::nullopt);

    // Bytes sealed elsewhere (or in the clear) do not open here.
    write(secret_file(state, Secret::AdminPassword), "MXK1" + std::string(40, 'x'));
    EXPECT_EQ(load_secret(state, Secret::AdminPassword), std::nullopt);
    write(secret_file(state, Secret::AdminPassword), "plain");
    EXPECT_EQ(load_secret(state, Secret::AdminPassword), std::nullopt);
    // Secrets sealed by an earlier run are found by these names; a renamed file would read as a
    // missing secret.
    EXPECT_EQ(secret_file(state, Secret::PushPassword).filename(), "push.pass");
    EXPECT_EQ(secret_file(state, Secret::DeviceKey).filename(), "device.key");
}

TEST_F(TerminalStore, JournalKeepsThirtyFoldsRepeatsAndAnnounces) {
    // Four calls with one repeat in a row give three entries but four announcements. A message is
    // folded into the newest entry alone: after the "ok" in between, the same error is listed
    // again.
    record(state, "error", "нет связи");
    record(state, "error", "нет связи");
    EXPECT_EQ(journal().size(), 1u);
    record(state, "ok", "снова на связи");
    record(state, "error", "нет связи");
    EXPECT_EQ(journal().size(), 3u);
    EXPECT_EQ(changes(), 4);
    // Three entries plus 31 make 34, so the four oldest fall out, "запись 0" among them. The
    // newest stands in front, which leaves 30 down to 1.
    for (int i = 0; i < 31; ++i) record(state, "ok", "запись " + std::to_string(i));
    const auto j = journal();
    ASSERT_EQ(j.size(), 30u);
    EXPECT_EQ(j.front().message, "запись 30");
    EXPECT_EQ(j.back().message, "запись 1");
    EXPECT_EQ(j.front().at, now_label());

    with_live(state, [](Live& live) { live.auth_failed = true; });
    EXPECT_TRUE(state.live.value.auth_failed);
    // Four announcements from the first calls, 31 from the loop and one from with_live: changing a
    // flag without a journal entry also tells the page.
    EXPECT_EQ(changes(), 36);
    const auto page = to_json(state.live.value);
    EXPECT_EQ(page["journal"][0].dump(), R"({"at":")" + j.front().at + R"(","status":"ok","message":"запись 30"})");
    Live live;
    live.reachable = false;
    // The values are the terminal's time, its time zone, its time mode, the NTP host, the skew in
    // seconds and the ok flag. A skew of -1 must keep its sign in the JSON.
    live.clock = ClockCheck{"2026-12-19T10:00:00+05:00", "CST-5:00:00", "NTP", "pool", -1, true};
    live.users = 3;
    EXPECT_EQ(to_json(live).dump(),
              R"({"reachable":false,"auth_failed":false,"revoked":false,"server_online":null,"last_contact":"",)"
              R"("last_error":"","clock":{"terminal_time":"2026-12-19T10:00:00+05:00","time_zone":"CST-5:00:00",)"
              R"("time_mode":"NTP","ntp_host":"pool","skew_secs":-1,"ok":true},"clock_skew_warn":false,"buttons":null,)"
              R"("gaps":0,"last_backfill":"","users":3,"journal":[]})");
}

TEST_F(TerminalStore, PeerTextReachesTheLogEscapedCutAndOnce) {
    const auto folder = dir.path / "logs";
    // The log must be opened before record is called, since the test reads the line back from the
    // current log file.
    log::init(folder, "journal-test");
    record(state, "error", "терминал отказал (400, a\x1b[2Jb\rc\nd\a\xC2\x9B)");
    const auto text = file_io::read(log::current_file()).value();
    // Control bytes arrive in the log as visible text, for instance the escape byte as a backslash
    // followed by x1B. The two bytes C2 9B form one control character, U+009B, and are written as
    // a single escape.
    EXPECT_NE(text.find("Терминал: терминал отказал (400, a\\x1B[2Jb\\x0Dc\\x0Ad\\x07\\u009B)"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // A refusal of megabytes is cut, and its repeats refresh the entry without a line each.
    const auto size = [] { return std::filesystem::file_size(log::current_file()); };
    const auto before = size();
    // 4 MiB of text, so one uncut copy in the log would be far beyond the limit checked below.
    const std::string refusal(4u << 20, 'x');
    for (int i = 0; i < 3; ++i) record(state, "error", refusal);
    EXPECT_LT(size() - before, 2000u);
    // One entry is the escaped refusal from above and the other is the long one. The three long
    // messages fold, which means that their cut forms still compare as equal.
    ASSERT_EQ(journal().size(), 2u);
    EXPECT_TRUE(journal().front().message.ends_with(CUT_MARK));
    EXPECT_EQ(changes(), 4);  // the page still hears of every refresh
}

// Shows the two ways status decides whether a secret is there: by the form of its file while the
// key is not yet read, and by opening it once the key is at hand.
TEST_F(TerminalStore, StatusNeverWaitsOnTheKeychain) {
    seal(Secret::DeviceKey, testing::DEVICE_KEY);
    seal(Secret::AdminPassword, "пароль");
    // Sealed elsewhere, yet of the right form: only the key can tell.
    write(secret_file(state, Secret::PushPassword), "MXK1" + std::string(40, 'x'));

    // As at a start where another thread's first read of the key waits on the user's prompt.
    keychain::forget_key();
    // Makes the next read of the key take 1.5 seconds, standing in for a prompt that the user has
    // not answered.
    keychain_memory::set_read_delay(std::chrono::milliseconds(1500));
    std::thread reader([&] { EXPECT_TRUE(load_secret(state, Secret::AdminPassword)); });
    // Gives the other thread time to enter the slow read, so that status runs while the key is
    // still being fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    const TerminalStatus during = status(state);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the delay is reset and before the results are checked, so the reader has
    // finished with the keychain by then.
    reader.join();
    keychain_memory::set_read_delay({});
    // Waiting for the key would take well over a second, so 50 ms tells the two cases apart even
    // on a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(50));
    EXPECT_TRUE(during.paired);
    EXPECT_TRUE(during.has_password);
    // True although the file can't be opened here: without the key, its form is all that status
    // can judge by.
    EXPECT_TRUE(during.has_push_password);

    // With the key read, the status is exact again.
    const TerminalStatus after = status(state);
    EXPECT_TRUE(after.paired);
    EXPECT_TRUE(after.has_password);
    // The same file now counts as absent, because the key is in memory and opening it fails.
    // Has-flags may therefore change between two calls without any file being written.
    EXPECT_FALSE(after.has_push_password);
}

}  // namespace
}  // namespace molarix::terminal
