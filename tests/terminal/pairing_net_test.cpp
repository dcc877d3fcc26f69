// Pairing against the fake CRM server and a terminal model on a LAN address, in a network
// namespace of its own (tests/support/netns_run.sh, with 192.168.50.77 for a second terminal).

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "credentials/protect.h"
#include "paired_fixture.h"
#include "platform/file_io.h"
#include "platform/keychain_memory.h"
#include "platform/log.h"
#include "terminal/journal.h"
#include "terminal/pairing.h"

namespace molarix::terminal {
namespace {

using fakes::Reply;
using nlohmann::json;

const std::string NEW_KEY(64, 'e');
// The port comes as text and is expected in the settings as the number 8443. No protocol is given,
// and HTTPS is expected. The blank in the user and the "&" in the password are characters that
// need escaping on the way into the terminal's XML.
const json PAIR_ANSWER = {{"deviceKey", NEW_KEY},
                          {"terminalId", "t-42"},
                          {"push", {{"host", "crm.example"}, {"port", "8443"}, {"path", "/att"}, {"user", "u 1"},
                                    {"password", "new push&"}}}};

// Reads the raw bytes, without newline translation, so that a sealed file can be searched for
// plain text. A file that cannot be opened gives an empty text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests start from a terminal that is already paired, with settings and secrets in place, so a
// successful pairing has to replace old values and a failed one has something to preserve.
class Pairing : public testing::Paired {
protected:
    void SetUp() override {
        Paired::SetUp();
        state.autostarted.store(true);  // the background work of a test stays in the test
        settings.sadp_mac = "a4-d5-c2-01-02-03";
        // Paired::SetUp saved the settings before sadp_mac was set, so they are saved a second
        // time.
        ASSERT_TRUE(save_settings(state, settings));
        // Answers the calls a test has not scripted, such as the users sync that follows a
        // pairing.
        crm.set_fallback(Reply(200, "{}"));
    }
};

TEST_F(Pairing, ArgumentsAreCheckedInOrderBeforeAnythingIsContacted) {
    // 33 Cyrillic letters are 66 bytes in UTF-8, so this password is too long although it has
    // fewer than 64 letters: the limit counts bytes.
    std::string long_cyrillic;
    for (int i = 0; i < 33; ++i) long_cyrillic += "ж";
    const std::string code_text = "Код подключения — 8 символов";
    const std::string password_text = "Введите пароль admin терминала";
    const std::string address_text = "Укажите адрес терминала в локальной сети, например 192.168.1.108";
    struct Case {
        std::string code, password, ip, answer;
    };
    // Rows spoil later fields as well, so the answer shows which check came first: code, then
    // password, then address. "ab12-cd34" gets past the code check, since case and dash do not
    // matter, but eight Cyrillic letters do not. A password of 64 bytes passes and one of 65 does
    // not. The address must be a bare LAN address, without a port or a host name.
    const Case cases[] = {
        {"AB12CD3", "", "8.8.8.8", code_text},
        {"АБВГДЕЖЗ", "x", "192.168.50.2", code_text},
        {"ab12-cd34", "", "8.8.8.8", password_text},
        {"AB12CD34", std::string(65, 'p'), "192.168.50.2", password_text},
        {"AB12CD34", long_cyrillic, "192.168.50.2", password_text},
        {"AB12CD34", std::string(64, 'p'), "8.8.8.8", address_text},
        {"AB12CD34", "p", "192.168.50.2:80", address_text},
        {"AB12CD34", "p", "terminal.local", address_text},
        {"AB12CD34", "p", "", address_text},
    };
    for (const auto& c : cases) EXPECT_EQ(pair_terminal(state, c.code, c.ip, c.password).error(), c.answer) << c.code << " " << c.ip;
    EXPECT_TRUE(crm.received().empty());
    EXPECT_TRUE(terminal.received().empty());
    EXPECT_TRUE(journal().empty());
}

TEST_F(Pairing, PairsStoresWritesSendsReadsAndStartsAfresh) {
    for (std::uint64_t s = 1; s <= 42; ++s) model.events.push_back(testing::event(s));
    model.users = {{{"employeeNo", "7"}, {"name", "Анна"}, {"numOfFP", 2}}, {{"employeeNo", 8}, {"name", "Олег"}}};
    model.zone = "CST+0:00:00";
    crm.script(Reply(200, PAIR_ANSWER.dump()));
    record(state, "error", "старая запись");
    with_live(state, [](Live& live) {
        live.revoked = true;
        live.auth_failed = true;
        live.gaps = 5;
        live.server_online = false;
        live.last_backfill = "01.01 10:00";
    });
    {
        std::lock_guard lock(state.backfill.mutex);
        state.backfill.value = {true, 99};
    }

    const auto outcome = pair_terminal(state, "ab12-cd34", " 192.168.50.2 ", testing::ADMIN_PASSWORD);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto answer = to_json(*outcome);
    EXPECT_EQ(answer["name"], "Reception");
    EXPECT_EQ(answer["push_applied"], true);
    EXPECT_EQ(answer["push_error"], "");
    EXPECT_EQ(answer["users"], 2);
    EXPECT_EQ(answer["clock"]["ok"], false);
    EXPECT_EQ(answer["clock"]["time_zone"], "CST+0:00:00");
    EXPECT_EQ(answer["buttons"]["ok"], true);
    EXPECT_EQ(std::vector<std::string>({"name", "push_applied", "push_error", "users", "clock", "buttons"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& [k, v] : answer.items()) keys.push_back(k);
                  return keys;
              }());

    // The server got the cleaned code, the device's facts and its newest serial, without a key.
    EXPECT_EQ(actions(), (std::vector<std::string>{"attendance_terminal_pair", "attendance_terminal_users_sync"}));
    const auto pair = crm.received()[0];
    EXPECT_EQ(pair.body, json({{"code", "AB12CD34"}, {"name", "Reception"}, {"model", "AT-300F"}, {"serial", terminal.options().serial},
                               {"mac", "a4:d5:c2:01:02:03"}, {"firmware", "V3.2.30 build 230101"}, {"lastSerial", 42}})
                             .dump());
    EXPECT_FALSE(pair.header("X-Attendance-Terminal"));
    EXPECT_EQ(crm.received()[1].header("X-Attendance-Terminal"), NEW_KEY);
    EXPECT_EQ(crm.received()[1].body,
              R"({"users":[{"employeeNo":"7","name":"Анна","numOfFP":2},{"employeeNo":"8","name":"Олег","numOfFP":0}]})");

    // Secrets sealed, the settings written whole.
    EXPECT_EQ(load_secret(state, Secret::DeviceKey), NEW_KEY);
    EXPECT_EQ(load_secret(state, Secret::AdminPassword), testing::ADMIN_PASSWORD);
    EXPECT_EQ(load_secret(state, Secret::PushPassword), "new push&");
    for (const auto kind : {Secret::AdminPassword, Secret::PushPassword})
        EXPECT_EQ(file_text(secret_file(state, kind)).find(*load_secret(state, kind)), std::string::npos);
    const auto saved = load_settings(state);
    TerminalSettings want;
    want.terminal_id = "t-42";
    want.name = "Reception";
    want.model = "AT-300F";
    want.serial = terminal.options().serial;
    want.mac = "a4:d5:c2:01:02:03";
    want.sadp_mac = "a4-d5-c2-01-02-03";
    want.firmware = "V3.2.30 build 230101";
    want.ip = "192.168.50.2";
    want.scheme = "https";
    want.push_host = "crm.example";
    want.push_port = 8443;
    want.push_path = "/att";
    want.push_protocol = "HTTPS";
    want.push_user = "u 1";
    want.push_applied = true;
    want.tls_pin = terminal.key_pin();
    EXPECT_EQ(saved, want);

    // The target written into the terminal, then users, clock and keys read.
    const PushConfig push{"crm.example", "/att", "HTTPS", "u 1", "new push&", 8443};
    std::string written;
    for (const auto& r : terminal.received())
        if (r.method == "PUT") written = r.body;
    EXPECT_EQ(written, http_host_body(push, "").value_or(""));
    const auto lines = served();
    const auto at = [&](const std::string& line) { return std::ranges::find(lines, line) - lines.begin(); };
    EXPECT_LT(at("PUT /ISAPI/Event/notification/httpHosts/1"), at("POST /ISAPI/AccessControl/UserInfo/Search?format=json"));
    EXPECT_LT(at("POST /ISAPI/AccessControl/UserInfo/Search?format=json"), at("GET /ISAPI/System/time"));
    EXPECT_LT(at("GET /ISAPI/System/time"), at("GET /ISAPI/AccessControl/Configuration/attendanceMode?format=json"));

    // The live status starts afresh but for the journal.
    Live live;
    {
        std::lock_guard lock(state.live.mutex);
        live = state.live.value;
    }
    EXPECT_EQ(live.reachable, true);
    EXPECT_FALSE(live.revoked);
    EXPECT_FALSE(live.auth_failed);
    EXPECT_EQ(live.server_online, std::nullopt);
    EXPECT_EQ(live.gaps, 0u);
    EXPECT_EQ(live.last_backfill, "");
    EXPECT_FALSE(live.last_contact.empty());
    EXPECT_EQ(live.users, 2u);
    EXPECT_EQ(live.clock, outcome->clock);
    EXPECT_EQ(live.buttons, outcome->buttons);
    ASSERT_EQ(live.journal.size(), 2u);
    EXPECT_EQ(live.journal[0].status, "ok");
    EXPECT_EQ(live.journal[0].message, "терминал подключён: Reception");
    EXPECT_EQ(live.journal[1].message, "старая запись");
    {
        std::lock_guard lock(state.backfill.mutex);
        EXPECT_FALSE(state.backfill.value.pending);
    }
    {
        std::lock_guard lock(state.last_users_sync.mutex);
        EXPECT_TRUE(state.last_users_sync.value);
    }
}

TEST_F(Pairing, PushTargetFailureStillPairs) {
    // Scripted answers are used in order: this one goes to the pairing call, the next to the users
    // sync.
    crm.script(Reply(200, PAIR_ANSWER.dump()));
    crm.script(Reply(503, ""));  // the users do not get through either
    // Both ways of writing the target are refused, entry 1 and the whole list, so neither can
    // stand in for the other.
    terminal.script("PUT /ISAPI/Event/notification/httpHosts/1", testing::xml_reply("", 403));
    terminal.script("PUT /ISAPI/Event/notification/httpHosts", testing::xml_reply("", 403));
    const auto outcome = pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->push_applied);
    EXPECT_EQ(outcome->push_error, "терминал отказал (403)");
    EXPECT_FALSE(outcome->users);
    EXPECT_FALSE(load_settings(state).push_applied);
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 2u);
    // The pairing is recorded before the push failure, which is why it is the older entry.
    EXPECT_EQ(entries[1].message, "терминал подключён: Reception");
    EXPECT_EQ(entries[0].status, "error");
    EXPECT_EQ(entries[0].message, "отправка событий не записана в терминал: терминал отказал (403)");
    std::lock_guard lock(state.last_users_sync.mutex);
    // The time of the last sync is set only once the users have reached the server, as the test
    // above shows.
    EXPECT_FALSE(state.last_users_sync.value);
}

TEST_F(Pairing, FailuresBeforeTheServerAcceptsLeaveEverythingAsItWas) {
    const auto before = load_settings(state);
    crm.script(Reply(403, R"({"error":"bad_code"})"));
    EXPECT_EQ(pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD).error(),
              "Код не подходит или устарел — запросите новый в Molarix");
    EXPECT_EQ(pair_terminal(state, "AB12CD34", "192.168.50.2", "wrong").error(),
              "Терминал не принял пароль admin. Проверьте пароль: после нескольких ошибок терминал временно блокирует вход");
    // The terminal's event log is read for lastSerial before the server is asked, so this failure
    // ends the pairing early.
    terminal.script("POST /ISAPI/AccessControl/AcsEvent?format=json", testing::xml_reply("", 500));
    EXPECT_EQ(pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD).error(),
              "Не удалось прочитать журнал терминала: терминал отказал (500)");
    EXPECT_EQ(pair_terminal(state, "AB12CD34", "192.168.50.1", testing::ADMIN_PASSWORD).error(),
              "Не удалось связаться с терминалом: терминал не отвечает в локальной сети");
    // Only the first attempt got to the server. A wrong password, an unreadable log and a silent
    // address each stop the pairing before the code is sent.
    EXPECT_EQ(crm.received().size(), 1u);
    EXPECT_EQ(load_settings(state), before);
    EXPECT_EQ(load_secret(state, Secret::DeviceKey), testing::DEVICE_KEY);
    EXPECT_TRUE(journal().empty());
}

// What the clinic's code buys (the device key) and what pairing writes into the terminal are
// only worth asking for when they can be kept: neither the terminal nor the server hears a word.
TEST_F(Pairing, NothingIsSpentWhenTheFilesOrTheKeychainCannotKeepThem) {
    log::init(dir.path / "logs", "pairing-test");
    const auto blocked = dir.path / "blocked";
    std::filesystem::create_directories(blocked);
    ASSERT_TRUE(file_io::replace(blocked / "terminal", "a file where the folder goes", 0600));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string answer_start, reason;
    };
    const Case cases[] = {
        {"a file in the folder's place", [&] { state.data_dir = blocked; },
         "Не удалось записать файлы терминала (" + (blocked / "terminal").string() + "): ", "Not a directory"},
        {"a locked keychain",
         [] {
             keychain::forget_key();
             keychain_memory::set_locked(true);
         },
         "Не удалось защитить пароли терминала: Защищённое хранилище macOS", ""},
    };
    const auto data_dir = state.data_dir;
    const auto before = load_settings(state);
    for (const auto& c : cases) {
        crm.script(Reply(200, PAIR_ANSWER.dump()));
        c.arrange();
        const auto answer = pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().starts_with(c.answer_start)) << answer.error();
        EXPECT_NE(answer.error().find(c.reason), std::string::npos) << answer.error();
        const auto logged = file_io::read(log::current_file()).value_or("");
        EXPECT_NE(logged.find("Терминал: подключение не начато: " + answer.error()), std::string::npos) << logged;
        EXPECT_TRUE(crm.received().empty()) << c.name;
        EXPECT_TRUE(terminal.received().empty()) << c.name;
        state.data_dir = data_dir;
        keychain_memory::set_locked(false);
    }
    EXPECT_EQ(load_settings(state), before);
    EXPECT_EQ(load_secret(state, Secret::DeviceKey), testing::DEVICE_KEY);
    EXPECT_FALSE(std::filesystem::exists(terminal_dir(state) / ".pairing-check"));
    EXPECT_TRUE(journal().empty());

    // With both in order again, the same pairing goes through.
    crm.script(Reply(200, PAIR_ANSWER.dump()));
    ASSERT_TRUE(pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD));
    EXPECT_EQ(load_secret(state, Secret::DeviceKey), NEW_KEY);
}

// The data folder on a read-only mount, as the system reports it. The mount lives in a mount
// namespace of the test's own, made in a child process that runs this test alone.
TEST_F(Pairing, ReadOnlyDataFolderSpendsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto folder = state.data_dir.c_str();
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                std::perror("mount");
                std::_Exit(2);
            }
            crm.script(Reply(200, PAIR_ANSWER.dump()));
            const auto answer = pair_terminal(state, "AB12CD34", "192.168.50.2", testing::ADMIN_PASSWORD);
            std::fprintf(stderr, "answer: %s; crm %zu, terminal %zu\n", answer ? "paired" : answer.error().c_str(),
                         crm.received().size(), terminal.received().size());
            ::umount2(folder, MNT_DETACH);
            std::error_code ec;
            std::filesystem::remove_all(dir.path, ec);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "answer: Не удалось записать файлы терминала \\(.*\\): Read-only file system; crm 0, terminal 0");
}

TEST_F(Pairing, TerminalOnHttpOnly) {
    auto options = testing::on_lan();
    options.address = "192.168.50.77";
    // Without an HTTPS port, pairing has to fall back to HTTP.
    options.https_port = -1;
    // Declared before the terminal that answers from it, so it is destroyed after it.
    testing::DeviceModel plain_model;
    fakes::FakeTerminal plain(options);
    plain_model.install(plain);
    crm.script(Reply(200, PAIR_ANSWER.dump()));
    ASSERT_TRUE(pair_terminal(state, "AB12CD34", "192.168.50.77", testing::ADMIN_PASSWORD));
    const auto saved = load_settings(state);
    EXPECT_EQ(saved.scheme, "http");
    // Plain HTTP has no key to pin, so the pin is empty.
    EXPECT_EQ(saved.tls_pin, "");
    EXPECT_EQ(saved.ip, "192.168.50.77");
}

}  // namespace
}  // namespace molarix::terminal
