// The background cycle against the fake CRM server and a terminal model on a LAN address, in a
// network namespace of its own (tests/support/netns_run.sh), with the cycle's clock in the
// test's hands.

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "paired_fixture.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "terminal/peer_text.h"
#include "terminal/status.h"
#include "terminal/users.h"
#include "terminal/cycle.h"
#include "terminal/journal.h"

namespace molarix::terminal {
namespace {

using namespace std::chrono;
using fakes::Reply;
using nlohmann::json;

const std::string AUTH_STOPPED = "терминал не принял пароль admin — введите пароль заново, пока опрос остановлен";

// Time moves when a test changes at, so an hour passes without waiting. The wait callback returns
// false at once. The clock refers to this object through this, so the object must outlive it.
struct TestClock {
    steady_clock::time_point at = steady_clock::now();
    CycleClock clock() {
        return {[this] { return at; }, [](seconds) { return false; }};
    }
};

// Each test prepares replies from the CRM and the terminal, runs whole cycles on its own thread,
// and then reads what both sides received and what the live state, journal and settings hold.
class Cycle : public testing::Paired {
protected:
    void SetUp() override {
        // The clinic's zone, as the heartbeat must tell it.
        setenv("TZ", "<+05>-5", 1);
        // POSIX counts offsets west of UTC as positive, so the -5 above means UTC+5. The C library
        // may keep the old zone until tzset is called, here and again when the variable is
        // removed.
        tzset();
        Paired::SetUp();
        // Scripted CRM replies are used up one per request, in order. Once they run out, each
        // request gets this empty success, so a test scripts just the answers it cares about.
        crm.set_fallback(Reply(200, "{}"));
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        Paired::TearDown();
    }

    // Runs on the calling thread, so everything the cycle did can be checked as soon as this
    // returns.
    void run() { cycle(state, time.clock()); }
    // Returns a copy taken under the mutex, so the checks can read it without holding the lock.
    Live live() {
        std::lock_guard lock(state.live.mutex);
        return state.live.value;
    }
    std::vector<json> heartbeats() {
        std::vector<json> found;
        for (const auto& r : crm.received())
            if (r.query == "action=attendance_terminal_heartbeat") found.push_back(json::parse(r.body));
        return found;
    }
    std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }

    TestClock time;
};

TEST_F(Cycle, OneFullCycleInOrder) {
    // The settings say the push target was applied while the terminal's list is still empty, so
    // this cycle has to write it.
    settings.push_applied = true;
    ASSERT_TRUE(save_settings(state, settings));
    for (std::uint64_t s = 1; s <= 5; ++s) model.events.push_back(testing::event(s));
    model.users = {{{"employeeNo", "7"}, {"name", "Анна"}, {"numOfFP", 2}}};
    // The replies follow the order of the cycle's requests: state, backfill, users, heartbeat. The
    // gap from 3 to 4 means that two of the five events, serials 3 and 4, are sent.
    crm.script(Reply(200, R"({"gaps":[[3,4]],"lastSerial":2})"));
    crm.script(Reply(200, R"({"results":[{"serialNo":3},{"serialNo":4}],"accepted":2,"duplicates":0})"));
    crm.script(Reply(200, "{}"));
    crm.script(Reply(200, R"({"clockSkewWarn":true})"));

    // The heartbeat gives the time in whole seconds, so the bounds are cut to whole seconds too.
    // Otherwise a heartbeat made within the same second could seem earlier than the start.
    const auto before = floor<seconds>(system_clock::now());
    run();
    const auto after = floor<seconds>(system_clock::now());

    EXPECT_EQ(actions(), (std::vector<std::string>{"attendance_terminal_state", "attendance_terminal_backfill",
                                                   "attendance_terminal_users_sync", "attendance_terminal_heartbeat"}));
    EXPECT_EQ(crm.received()[0].body, "{}");
    const std::string acs = "POST /ISAPI/AccessControl/AcsEvent?format=json";
    const std::string hosts = "GET /ISAPI/Event/notification/httpHosts";
    // The list is read three times: once by the cycle's check, once by the write to see what it
    // replaces, and once after the PUT to confirm the result. An already correct target costs one
    // reading.
    std::vector<std::string> expected = {"GET /ISAPI/System/deviceInfo", hosts, hosts, "PUT /ISAPI/Event/notification/httpHosts/1",
                                         hosts, "GET /ISAPI/System/time", "GET /ISAPI/System/time/ntpServers", acs, acs, acs,
                                         "GET /ISAPI/AccessControl/Configuration/attendanceMode?format=json"};
    for (int n = 1; n <= 6; ++n) expected.push_back(fmt::format("GET /ISAPI/AccessControl/keyCfg/{}/attendance?format=json", n));
    expected.push_back("POST /ISAPI/AccessControl/UserInfo/Search?format=json");
    EXPECT_EQ(served(), expected);

    // The heartbeat, with the computer's time in the clinic's zone written out by hand.
    const auto beats = heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    const auto& beat = beats[0];
    EXPECT_EQ(beat["terminalReachable"], true);
    EXPECT_EQ(beat["ip"], "192.168.50.2");
    const Live now = live();
    ASSERT_TRUE(now.clock);
    EXPECT_EQ(beat["terminalTime"], now.clock->terminal_time);
    const std::string pc = beat["pcTime"];
    std::vector<std::string> allowed;
    // One accepted text for each second the cycle may have taken. Adding 5 hours to UTC and the
    // suffix +05:00 by hand keeps the expected value independent of the zone code under test.
    for (auto t = before; t <= after; t += 1s) allowed.push_back(testing::utc_text(t + 5h) + "+05:00");
    EXPECT_NE(std::ranges::find(allowed, pc), allowed.end()) << pc;
    // Comparing the whole body shows that the heartbeat has these four fields and no others.
    EXPECT_EQ(crm.received().back().body,
              json({{"terminalTime", now.clock->terminal_time}, {"pcTime", pc}, {"terminalReachable", true}, {"ip", "192.168.50.2"}}).dump());

    EXPECT_EQ(now.reachable, true);
    EXPECT_EQ(now.server_online, true);
    EXPECT_FALSE(now.last_contact.empty());
    EXPECT_TRUE(now.clock->ok);
    EXPECT_TRUE(now.clock_skew_warn);
    // Counts ranges, not events: the range from 3 to 4 is one gap although it holds two events.
    EXPECT_EQ(now.gaps, 1u);
    EXPECT_FALSE(now.last_backfill.empty());
    EXPECT_EQ(now.users, 1u);
    ASSERT_TRUE(now.buttons);
    EXPECT_TRUE(now.buttons->ok);
    // The newest entry comes first: the push target was rewritten early in the cycle, so it is at
    // index 1, after the later backfill.
    ASSERT_EQ(now.journal.size(), 2u);
    EXPECT_EQ(now.journal[1].message, "отправка событий переведена на ключ терминала");
    EXPECT_EQ(now.journal[0].message, "дослано событий: 2 (новых 2, уже были 0)");
    const auto saved = load_settings(state);
    EXPECT_EQ(saved.scheme, "https");
    EXPECT_EQ(saved.tls_pin, terminal.key_pin());
}

TEST_F(Cycle, DeepRepliesReadAsUnreadableAndTheCycleGoesOn) {
    const std::string mode = "GET /ISAPI/AccessControl/Configuration/attendanceMode?format=json";
    // Both deep replies are scripted once, so the next cycle gets ordinary answers again.
    terminal.script(mode, fakes::Reply(200, testing::deep_json()));
    crm.script(Reply(200, testing::deep_json()));  // the state answer
    run();
    // Read as a reply that is no JSON at all: no mode, nothing required.
    Live now = live();
    ASSERT_TRUE(now.buttons);
    EXPECT_EQ(now.buttons->mode, "");
    EXPECT_FALSE(now.buttons->required);
    EXPECT_TRUE(now.server_online);
    // An unreadable state answer counts as one without gaps: the server is online, no events are
    // asked for, and the users and the heartbeat still follow.
    EXPECT_EQ(now.gaps, 0u);
    EXPECT_EQ(now.users, 0u);
    EXPECT_TRUE(now.journal.empty());
    EXPECT_EQ(heartbeats().size(), 1u);

    // The next hourly check reads the keys as they are.
    time.at += 1h;
    run();
    ASSERT_TRUE(live().buttons);
    EXPECT_TRUE(live().buttons->ok);
}

TEST_F(Cycle, PushCheckOncePerProcessAndUsersHourly) {
    settings.push_applied = true;
    ASSERT_TRUE(save_settings(state, settings));
    // Puts the right target into the model beforehand, so the check has nothing to correct.
    push_in_place();
    const std::string hosts = "GET /ISAPI/Event/notification/httpHosts";
    const std::string users = "POST /ISAPI/AccessControl/UserInfo/Search?format=json";
    const std::string mode = "GET /ISAPI/AccessControl/Configuration/attendanceMode?format=json";

    run();  // the target is in place: read, not written
    EXPECT_EQ(count(served(), hosts), 1u);
    EXPECT_EQ(count(served(), "PUT /ISAPI/Event/notification/httpHosts/1"), 0u);
    EXPECT_EQ(count(served(), users), 1u);

    terminal.clear_received();
    // One minute short of the hour: the hourly readings are not due yet, and the push check was
    // already made in this process.
    time.at += 59min;
    run();
    EXPECT_EQ(count(served(), hosts), 0u);
    EXPECT_EQ(count(served(), users), 0u);
    EXPECT_EQ(count(served(), mode), 0u);

    // An hour after the last send: keys and users again; the send fails, so the next cycle tries again.
    terminal.clear_received();
    // Now exactly 60 minutes have passed, which is enough: the limit itself counts as due.
    time.at += 1min;
    crm.script(Reply(200, "{}"));
    // With no gaps there is no backfill request, so the second reply, the 503, goes to the users
    // sync.
    crm.script(Reply(503, ""));
    run();
    EXPECT_EQ(count(served(), users), 1u);
    EXPECT_EQ(count(served(), mode), 1u);
    terminal.clear_received();
    // Just a minute later the users are read again, because a failed send does not start a new
    // hour. Such a failure also stays out of the journal.
    time.at += 1min;
    run();
    EXPECT_EQ(count(served(), users), 1u);
    EXPECT_TRUE(journal().empty());

    // A check that could not read the list is made again by the next cycle.
    PUSH_CHECKED.store(false);
    terminal.script(hosts, testing::xml_reply("", 500));
    run();
    EXPECT_FALSE(PUSH_CHECKED.load());
    terminal.clear_received();
    run();
    EXPECT_EQ(count(served(), hosts), 1u);
    EXPECT_TRUE(PUSH_CHECKED.load());
    EXPECT_TRUE(journal().empty());
}

TEST_F(Cycle, HugeRefusalReachesJournalAndLogCutAndOnce) {
    // The log goes to the test's own directory, so its size below comes from these cycles.
    log::init(dir.path / "logs", "cycle-refusal");
    // 4u << 20 is 4,194,304 characters, all in the field that refusal messages quote.
    const std::string refusal = json{{"statusCode", 4}, {"subStatusCode", std::string(4u << 20, 'x')}}.dump();
    terminal.respond("POST /ISAPI/AccessControl/AcsEvent?format=json",
                     [&](const fakes::Received&) { return Reply(400, refusal); });
    // The same gap in every answer makes each of the three cycles ask for events and meet the
    // refusal again.
    crm.set_fallback(Reply(200, R"({"gaps":[[3,4]],"lastSerial":2})"));
    run();
    // The size after the first cycle is the yardstick: the same refusal in the next two cycles
    // must not add a byte to the log.
    const auto first = std::filesystem::file_size(log::current_file());
    run();
    run();
    const auto grown = std::filesystem::file_size(log::current_file());
    std::printf("4 MiB refusal, three cycles: the log holds %ju bytes\n", static_cast<std::uintmax_t>(grown));
    EXPECT_LT(first, 2000u) << file_io::read(log::current_file()).value_or("");
    EXPECT_EQ(grown, first) << file_io::read(log::current_file()).value_or("");
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 1u);
    // The quoted text is cut to 300 characters and a mark, and three refusals share one entry.
    EXPECT_EQ(entries.front().message,
              "досылка прервана: терминал отказал (400, " + std::string(300, 'x') + std::string(CUT_MARK) + "), повторю через минуту");
    EXPECT_LT(status(state).to_json().dump().size(), 20'000u);  // what the tab reads on the UI thread
}

// The peak resident size of this process so far, in KiB.
long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(Cycle, OversizeUsersListingEndsJournalledAndUnsent) {
    // A terminal that ignores maxResults: one page of some 15.7 MB, "MORE" to come.
    std::string page = R"({"UserInfoSearch":{"searchID":"s","responseStatusStrg":"MORE","numOfMatches":650000,"UserInfo":[)";
    // Each entry is 23 characters plus a comma, as the numbers 100000 to 749999 all have six
    // digits. 650,000 times 24 gives about 15.6 million bytes, above the limit checked below.
    for (int i = 0; i < 650'000; ++i) page += fmt::format(R"({}{{"employeeNo":"{}"}})", i ? "," : "", 100'000 + i);
    page += "]}}";
    ASSERT_GT(page.size(), 15'500'000u);
    const std::string users = "POST /ISAPI/AccessControl/UserInfo/Search?format=json";
    terminal.respond(users, [&](const fakes::Received&) { return Reply(200, page); });

    // The peak never falls, so the difference shows growth beyond anything this process used
    // before, the page built above included. It is recorded for comparison and not checked against
    // a limit.
    const long before = peak_kib();
    run();
    const long grown_kib = peak_kib() - before;
    RecordProperty("peak_growth_kib", std::to_string(grown_kib));
    std::printf("oversize users page: peak resident size grew by %ld KiB\n", grown_kib);
    // The listing stops at the first page although it promises more, and a partial list is not
    // sent, since the CRM could take the absent people for removed ones.
    EXPECT_EQ(count(served(), users), 1u);
    EXPECT_EQ(std::ranges::count(actions(), "attendance_terminal_users_sync"), 0);
    EXPECT_EQ(journal().front().message, TOO_MANY_USERS_TEXT);
    // Left unset, so the users are due again in the very next cycle; the second run below relies
    // on this without moving the clock.
    EXPECT_FALSE(state.last_users_sync.value);
    EXPECT_FALSE(live().users);

    // Names that add up past the byte bound end the listing alike, on the second page here.
    const std::string name(5u << 20, 'n');
    int served_pages = 0;
    terminal.respond(users, [&](const fakes::Received&) {
        ++served_pages;
        return testing::json_reply({{"UserInfoSearch", {{"responseStatusStrg", "MORE"}, {"numOfMatches", 1},
                                                        {"UserInfo", json::array({{{"employeeNo", "1"}, {"name", name}}})}}}});
    });
    run();
    EXPECT_EQ(served_pages, 2);
    EXPECT_EQ(std::ranges::count(actions(), "attendance_terminal_users_sync"), 0);
    EXPECT_EQ(journal().size(), 1u);  // the same entry, refreshed
}

TEST_F(Cycle, PushTargetThatCannotBeRewrittenIsTriedAgain) {
    settings.push_applied = true;
    ASSERT_TRUE(save_settings(state, settings));
    // Both ways of writing are refused, the single entry and then the whole list, so there is
    // nothing left to try in this cycle.
    terminal.script("PUT /ISAPI/Event/notification/httpHosts/1", testing::xml_reply("", 403));
    terminal.script("PUT /ISAPI/Event/notification/httpHosts", testing::xml_reply("", 403));
    run();
    // The flag stays unset after a failed write, so the next cycle checks and writes again.
    EXPECT_FALSE(PUSH_CHECKED.load());
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].status, "error");
    EXPECT_EQ(journal()[0].message, "отправку событий не удалось перевести на ключ: терминал отказал (403)");
    EXPECT_EQ(live().reachable, true);  // the rest of the cycle went on
    EXPECT_EQ(heartbeats().size(), 1u);
}

TEST_F(Cycle, RevokedKeyIsJournalledOncePerRevocation) {
    // 401 and 403 both count as a revoked key. One is given to each of the first two cycles, and
    // together they are one revocation.
    crm.script(Reply(401, ""));
    crm.script(Reply(403, ""));
    run();
    // An unrelated entry in between, so the second cycle cannot avoid a duplicate just by
    // comparing with the newest entry.
    record(state, "ok", "что-то другое");
    run();
    EXPECT_TRUE(live().revoked);
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, "error");
    EXPECT_EQ(entries[1].message, "терминал отключён в Molarix — подключите заново новым кодом");
    // A revoked key ends the cycle right after the state request: no heartbeat goes out and the
    // terminal is not contacted.
    EXPECT_EQ(actions(), (std::vector<std::string>{"attendance_terminal_state", "attendance_terminal_state"}));
    EXPECT_TRUE(served().empty());

    run();  // accepted again: no entry, the cycle goes on
    EXPECT_FALSE(live().revoked);
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_EQ(heartbeats().size(), 1u);
}

TEST_F(Cycle, OfflineServerStopsBeforeTheTerminal) {
    // Without the server there is nowhere to send events or a heartbeat, so the cycle ends after
    // one request. The failure is shown as the last error and is not journalled.
    crm.script(Reply(503, ""));
    run();
    const Live now = live();
    EXPECT_EQ(now.server_online, false);
    EXPECT_EQ(now.last_error, "нет связи с сервером Molarix");
    EXPECT_TRUE(now.journal.empty());
    EXPECT_EQ(crm.received().size(), 1u);
    EXPECT_TRUE(terminal.received().empty());
}

TEST_F(Cycle, RefusedPasswordStopsContactUntilANewOne) {
    // A terminal that refuses the password has still answered, so it counts as reachable in the
    // live state while auth_failed is set.
    seal(Secret::AdminPassword, "wrong");
    run();
    Live now = live();
    EXPECT_TRUE(now.auth_failed);
    EXPECT_EQ(now.reachable, true);
    ASSERT_EQ(now.journal.size(), 1u);
    EXPECT_EQ(now.journal[0].message, AUTH_STOPPED);
    // The number of requests up to the refusal. It must stay the same in later cycles, because
    // repeated attempts with a wrong password can lock the account on the terminal.
    const auto contacted = terminal.received().size();

    record(state, "ok", "что-то другое");
    run();
    EXPECT_EQ(terminal.received().size(), contacted);
    EXPECT_EQ(journal().size(), 2u);
    const auto beats = heartbeats();
    ASSERT_EQ(beats.size(), 2u);
    // The heartbeat tells the CRM that the terminal is unreachable even in the first cycle, where
    // the live state says otherwise: no time could be read from it.
    for (const auto& beat : beats) {
        EXPECT_EQ(beat["terminalReachable"], false);
        EXPECT_EQ(beat["terminalTime"], "");
    }
    EXPECT_EQ(actions().size(), 4u);  // state and heartbeat, twice

    // No password at all: the same, without a journal entry.
    std::filesystem::remove(secret_file(state, Secret::AdminPassword));
    // Clearing the mark leaves the absent password as the one reason not to contact the terminal.
    with_live(state, [](Live& l) { l.auth_failed = false; });
    run();
    EXPECT_EQ(terminal.received().size(), contacted);
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_EQ(heartbeats().size(), 3u);
}

TEST_F(Cycle, LostTerminalIsJournalledOnceAndItsReturnToo) {
    settings.ip = "192.168.50.1";  // nothing listens there; discovery finds nobody either
    ASSERT_TRUE(save_settings(state, settings));
    run();
    const std::string lost = "терминал не отвечает в локальной сети (192.168.50.1), ищу его снова каждую минуту";
    EXPECT_EQ(live().reachable, false);
    EXPECT_EQ(live().last_error, "терминал не отвечает в локальной сети");
    // Again an unrelated entry, so the loss is remembered by the state and not by the newest
    // journal entry.
    record(state, "ok", "что-то другое");
    run();
    auto entries = journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, lost);
    EXPECT_EQ(heartbeats().size(), 2u);
    EXPECT_EQ(heartbeats()[1]["terminalReachable"], false);

    settings.ip = "192.168.50.2";
    ASSERT_TRUE(save_settings(state, settings));
    // The return is noticed in the first cycle that reaches the terminal. It adds one entry and
    // clears the last error.
    run();
    entries = journal();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].status, "ok");
    EXPECT_EQ(entries[0].message, "терминал снова на связи (192.168.50.2)");
    EXPECT_EQ(live().last_error, "");
    EXPECT_EQ(heartbeats().back()["terminalReachable"], true);
}

TEST_F(Cycle, NothingWithoutAPairing) {
    // Each half of the pairing is removed in turn: first the device key, then, with the key back
    // in place, the settings. Either one gone is enough for the cycle to do nothing.
    std::filesystem::remove(secret_file(state, Secret::DeviceKey));
    run();
    ASSERT_TRUE(save_secret(state, Secret::DeviceKey, testing::DEVICE_KEY));
    std::filesystem::remove(settings_file(state));
    run();
    EXPECT_TRUE(crm.received().empty());
    EXPECT_EQ(changes(), 0);
    // The live state still equals a fresh one: an unpaired program shows neither an error nor an
    // offline server.
    EXPECT_EQ(live(), Live{});
}

TEST_F(Cycle, LoopWaitsTwentySecondsThenAMinuteAfterEachCycle) {
    // A 503 makes each cycle exactly one CRM request, so the number of requests is the number of
    // cycles run.
    crm.set_fallback(Reply(503, ""));
    std::vector<std::pair<seconds, std::size_t>> sleeps;  // each wait and the cycles run before it
    // Records the wait without sleeping and returns false the third time, which ends the loop. The
    // first wait comes before any cycle, so the pairs are 20 s with 0 cycles, then 60 s with 1 and
    // 60 s with 2.
    const CycleClock clock{steady_clock::now, [&](seconds wait) {
                               sleeps.emplace_back(wait, crm.received().size());
                               return sleeps.size() < 3;
                           }};
    run_cycles(state, clock);
    EXPECT_EQ(sleeps, (std::vector<std::pair<seconds, std::size_t>>{{20s, 0}, {60s, 1}, {60s, 2}}));
}

TEST_F(Cycle, KicksRunWholeCyclesOneAfterAnother) {
    crm.set_fallback(Reply(503, ""));
    {
        // While the test holds the lock, both kicks return at once and their cycles wait on other
        // threads. A kick that ran its cycle here would deadlock.
        std::lock_guard held(state.cycle_lock);
        kick(state);
        kick(state);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(crm.received().empty());
    }
    // The lock is free from here. Up to 2 seconds are allowed for both requests, which shows that
    // the second kick was queued and not dropped.
    for (int i = 0; i < 100 && crm.received().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(crm.received().size(), 2u);
    // Waits up to 30 seconds for the started cycles to finish, because their threads still use
    // state and the fixture must not be torn down under them.
    for (int i = 0; i < 1500 && state.one_off_cycles.load() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(state.one_off_cycles.load(), 0);
}

}  // namespace
}  // namespace molarix::terminal
