// The backfill pass and the users list against a terminal model on a LAN address and the fake
// CRM server, inside a network namespace of their own (tests/support/netns_run.sh).

#include <limits>

#include <gtest/gtest.h>

#include "paired_fixture.h"
#include "terminal/backfill.h"
#include "terminal/connect.h"
#include "terminal/users.h"

namespace molarix::terminal {
namespace {

using nlohmann::json;
using testing::event;

// The largest serial the type can hold. Adding one to it wraps to 0, which the test of the top of
// the range relies on.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Opens a session on the paired terminal and reads both sides' traffic back as plain values:
// searches and windows from the terminal, batches from the CRM server. The tests compare these
// lists whole, so an extra or reordered request fails them.
class Backfill : public testing::Paired {
protected:
    // The base set-up comes first because state, crm and terminal are used right after it. The
    // fallback answers CRM requests that a test has not scripted. The received list is cleared
    // last, so requests made while opening the session do not count in a test.
    void SetUp() override {
        Paired::SetUp();
        crm.set_fallback(fakes::Reply(200, "{}"));
        auto session = open_saved(state);
        ASSERT_TRUE(session) << session.error();
        isapi.emplace(std::move(session->isapi));
        terminal.clear_received();
    }

    void log_of(std::initializer_list<std::uint64_t> serials) {
        // Appends to the model's log, so a second call adds to the first.
        for (const auto s : serials) model.events.push_back(event(s));
    }

    // The server acknowledges every event of a batch.
    static fakes::Reply ack(std::initializer_list<std::uint64_t> serials, int duplicates = 0) {
        // The accepted count is what remains after the duplicates: ack({2300}, 1) reports 0
        // accepted and 1 duplicate.
        json results = json::array();
        for (const auto s : serials) results.push_back({{"serialNo", s}});
        return fakes::Reply(200, json{{"results", results},
                                      {"accepted", static_cast<int>(serials.size()) - duplicates},
                                      {"duplicates", duplicates}}
                                     .dump());
    }

    // The conditions of every event search the terminal served.
    std::vector<json> searches() {
        // Requests without an Authorization header are skipped, so a request first sent without
        // credentials and then repeated with them counts once.
        std::vector<json> found;
        for (const auto& r : terminal.received())
            if (r.path == "/ISAPI/AccessControl/AcsEvent" && r.header("Authorization"))
                found.push_back(json::parse(r.body)["AcsEventCond"]);
        return found;
    }

    // begin..end of the bounded forward searches, the windows as read.
    std::vector<SerialRange> windows() {
        // A search with no end, or with 3000000000 as its end, is left out. The lookup of the
        // newest serial therefore shows in searches() but not here.
        std::vector<SerialRange> found;
        for (const auto& c : searches())
            if (c.contains("endSerialNo") && c["endSerialNo"] != 3000000000u)
                found.emplace_back(c["beginSerialNo"].get<std::uint64_t>(), c["endSerialNo"].get<std::uint64_t>());
        return found;
    }

    // One list of serials per request, in order of arrival. It also checks the action of each
    // request, so a test that calls this must not have sent the CRM server anything but backfill
    // batches.
    std::vector<std::vector<std::uint64_t>> batches() {
        std::vector<std::vector<std::uint64_t>> found;
        for (const auto& r : crm.received()) {
            EXPECT_EQ(r.query, "action=attendance_terminal_backfill");
            std::vector<std::uint64_t> serials;
            const json body = json::parse(r.body);
            for (const auto& e : body["events"]) serials.push_back(e["serialNo"]);
            found.push_back(serials);
        }
        return found;
    }

    // Returns a copy taken under the lock, so the checks run without holding the mutex.
    BackfillMemo memo() {
        std::lock_guard lock(state.backfill.mutex);
        return state.backfill.value;
    }

    // Empty until SetUp has opened the session, since there is nothing to build it from earlier.
    std::optional<Isapi> isapi;
};

// The gaps are sorted and cut into windows of 200: five from 1 to 1000, two from 2001, two from
// 3001. That makes nine, so 4001 to 4200 is the tenth and last. 4201 to 4300 is not read, which is
// why event 4300 gets no scripted reply.
TEST_F(Backfill, TenChunksOfTwoHundredPerPass) {
    log_of({1, 150, 201, 999, 2001, 2300, 3001, 3300, 4001, 4300});
    for (const auto& reply : {ack({1, 150}), ack({201}), ack({999}), ack({2001}), ack({2300}, 1), ack({3001}), ack({3300}),
                              ack({4001})})
        crm.script(reply);
    const json answer = json::parse(R"({"gaps":[[4001,4300],[1,1000],[2001,2300],[3001,3300]]})");
    // Nine events lie in the ten windows. They go out in eight batches, because 401 to 600 and 601
    // to 800 hold no events and an empty window sends nothing.
    EXPECT_EQ(backfill_pass(state, *isapi, answer), 9u);

    EXPECT_EQ(windows(), (std::vector<SerialRange>{{1, 200}, {201, 400}, {401, 600}, {601, 800}, {801, 1000},
                                                            {2001, 2200}, {2201, 2300}, {3001, 3200}, {3201, 3300},
                                                            {4001, 4200}}));
    EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{1, 150}, {201}, {999}, {2001}, {2300}, {3001}, {3300}, {4001}}));
    const std::string body = crm.received().front().body;
    // The text is compared as a whole, so key order, the absence of spaces and the set of fields
    // are all fixed by this check.
    EXPECT_EQ(body, R"({"events":[{"attendanceStatus":"checkIn","employeeNoString":"7","label":"KELDIM","major":5,"minor":75,)"
                    R"("serialNo":1,"time":"2026-12-19T09:00:00+05:00"},{"attendanceStatus":"checkIn","employeeNoString":"7",)"
                    R"("label":"KELDIM","major":5,"minor":75,"serialNo":150,"time":"2026-12-19T09:00:00+05:00"}]})");
    EXPECT_EQ(crm.received().front().header("X-Attendance-Terminal"), testing::DEVICE_KEY);
    // The search conditions of a window read, and one ID per window.
    const auto first = searches().front();
    EXPECT_EQ(first.dump(), R"({"beginSerialNo":1,"endSerialNo":200,"endTime":"2037-12-31T23:59:59+00:00","major":0,)"
                            R"("maxResults":30,"minor":0,"searchID":")" + first["searchID"].get<std::string>() +
                                R"(","searchResultPosition":0,"startTime":"2000-01-01T00:00:00+00:00"})");

    // One entry sums up the whole pass. Of the nine events, the batch with 2300 was reported as a
    // duplicate, which leaves eight new ones.
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].status, "ok");
    EXPECT_EQ(journal()[0].message, "дослано событий: 9 (новых 8, уже были 1)");
    // The terminal holds 4300, beyond the server's last serial (none): the next pass adds it.
    EXPECT_TRUE(memo().pending);
    EXPECT_EQ(memo().terminal_last_serial, 4300u);
}

// The server's position is 140, the larger of 100 and the string "140", so the remembered 150
// gives one more window, 141 to 150. It follows the gap 10 to 12, and the two windows bring 1 + 2
// = 3 events.
TEST_F(Backfill, MemoWindowComesAfterTheGaps) {
    log_of({10, 145, 150});
    {
        std::lock_guard lock(state.backfill.mutex);
        state.backfill.value = {true, 150};
    }
    crm.script(ack({10}));
    crm.script(ack({145, 150}));
    EXPECT_EQ(backfill_pass(state, *isapi, json::parse(R"({"gaps":[[10,12]],"startSerial":100,"lastSerial":"140"})")), 3u);
    EXPECT_EQ(windows(), (std::vector<SerialRange>{{10, 12}, {141, 150}}));
    EXPECT_TRUE(memo().pending);  // 150 is still beyond the server's 140

    // The server's position: the larger of start and last; a last that does not read is the start.
    for (const auto& [answer, from] : {std::pair{R"({"startSerial":150})", 150u}, std::pair{R"({"startSerial":160,"lastSerial":90})", 160u},
                                      std::pair{R"({"startSerial":"x","lastSerial":150})", 150u}}) {
        terminal.clear_received();
        // The terminal's newest serial, 150, is not beyond any of these positions, so there is no
        // window to read. The lookup of the newest serial starts one past the position, at 151 or
        // 161, finds nothing and clears pending.
        EXPECT_EQ(backfill_pass(state, *isapi, json::parse(answer)), 0u) << answer;
        EXPECT_TRUE(windows().empty()) << answer;
        EXPECT_EQ(searches().front()["beginSerialNo"], from + 1) << answer;
        EXPECT_FALSE(memo().pending) << answer;
    }
}

// The model refuses searches with serial bounds, so the pass must find 5 to 7 by position alone.
// With 40 events and pages of 30, the newest page starts at 40 - 30 = 10 and the page before it at
// 0.
TEST_F(Backfill, BadJsonContentSwitchesToPlainModeForGood) {
    for (std::uint64_t s = 1; s <= 40; ++s) model.events.push_back(event(s));
    model.rejects_bounds = true;
    crm.script(ack({5, 6, 7}));
    EXPECT_EQ(backfill_pass(state, *isapi, json::parse(R"({"gaps":[[5,7]],"lastSerial":40})")), 3u);
    EXPECT_TRUE(ACS_PLAIN.load());
    EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{5, 6, 7}}));
    const auto conds = searches();
    ASSERT_EQ(conds.size(), 6u);  // refused, count, two pages back to 5; then count and newest page
    EXPECT_TRUE(conds[0].contains("beginSerialNo"));
    std::vector<std::uint64_t> positions;
    for (std::size_t i = 1; i < conds.size(); ++i) {
        EXPECT_FALSE(conds[i].contains("beginSerialNo") || conds[i].contains("endSerialNo") || conds[i].contains("timeReverseOrder"));
        positions.push_back(conds[i]["searchResultPosition"]);
    }
    // After the refused search, 0 reads the count, 10 the newest page and 0 the older page that
    // holds 5 to 7. The last 0 and 10 look up the newest serial.
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 10, 0, 0, 10}));
    // The pages of one walk share a search ID, and the following lookup takes a new one.
    EXPECT_EQ(conds[1]["searchID"], conds[3]["searchID"]);
    EXPECT_NE(conds[1]["searchID"], conds[4]["searchID"]);
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].message, "дослано событий: 3 (новых 3, уже были 0)");

    // Later reads start in plain mode.
    terminal.clear_received();
    // No bounded search is tried and refused again: the flag set by the pass above still holds.
    EXPECT_EQ(last_serial(*isapi, 0), 40u);
    for (const auto& c : searches()) EXPECT_FALSE(c.contains("timeReverseOrder"));
}

// The gap splits into 1 to 200, which is acknowledged in full, and 201 to 400, where the reply
// leaves out 202. The second batch then counts for nothing, not even for 201, so the pass returns
// 1.
TEST_F(Backfill, BrokenPassKeepsWhatWasAcknowledgedAndIsRepeated) {
    log_of({1, 201, 202});
    crm.script(ack({1}));
    crm.script(ack({201}));  // 202 is not accounted for
    EXPECT_EQ(backfill_pass(state, *isapi, json::parse(R"({"gaps":[[1,400]],"lastSerial":0})")), 1u);
    const auto entries = journal();
    // journal() gives the newest entry first: the interruption is at 0 and the count of what got
    // through is at 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, "ok");
    EXPECT_EQ(entries[1].message, "дослано событий: 1 (новых 1, уже были 0)");
    EXPECT_EQ(entries[0].status, "queued");
    EXPECT_EQ(entries[0].message, "досылка прервана: сервер вернул итог не по всем событиям, повторю через минуту");
    // The terminal's 202 is beyond the server's 0, so there is still something to send.
    EXPECT_TRUE(memo().pending);
    EXPECT_EQ(memo().terminal_last_serial, 202u);

    // The terminal drops off in the middle: the newest serial cannot be read either.
    terminal.set_password("changed");
    // The gap fails on its first read, so nothing is sent. The reason in the journal now comes
    // from the terminal, where the one above came from the server's reply.
    EXPECT_EQ(backfill_pass(state, *isapi, json::parse(R"({"gaps":[[1,1]]})")), 0u);
    EXPECT_EQ(journal()[0].message, "досылка прервана: терминал не принял пароль admin, повторю через минуту");
    EXPECT_FALSE(memo().pending);
}

// The first search asks for the newest events first, but the model answers with the oldest, 1 to
// 30. The lookup must notice this and walk on from 31, 61 and 91. The search from 96 comes back
// empty, which makes 95 the newest.
TEST_F(Backfill, NewestSerialWalksForwardWhenReverseOrderIsIgnored) {
    for (std::uint64_t s = 1; s <= 95; ++s) model.events.push_back(event(s));
    model.ignores_reverse = true;
    EXPECT_EQ(last_serial(*isapi, 0), 95u);
    std::vector<std::uint64_t> begins;
    // A search without a begin is read as 0, so the first, reversed one fits in the same list.
    for (const auto& c : searches()) begins.push_back(c.value("beginSerialNo", 0u));
    EXPECT_EQ(begins, (std::vector<std::uint64_t>{0, 31, 61, 91, 96}));
    EXPECT_EQ(searches()[0]["timeReverseOrder"], true);

    model.events.clear();
    // An empty log gives back the starting serial, 0, and is not an error.
    EXPECT_EQ(last_serial(*isapi, 0), 0u);
    EXPECT_EQ(backfill_pass(state, *isapi, json::parse(R"({"gaps":[[3,3]]})")), 0u);
    EXPECT_TRUE(crm.received().empty());
    // A pass that finds no events leaves no journal entry.
    EXPECT_TRUE(journal().empty());
}

// The gap's end, the server's position and the memo all sit at the largest serial. Stepping one
// past any of them would wrap to 0 and start over from the beginning of the log.
TEST_F(Backfill, SerialsAtTheTopOfTheRangeStopThere) {
    terminal.clear_received();
    const json answer = {{"gaps", {{MAX - 1, MAX}}}, {"lastSerial", MAX}};
    {
        std::lock_guard lock(state.backfill.mutex);
        state.backfill.value = {true, MAX};
    }
    EXPECT_EQ(backfill_pass(state, *isapi, answer), 0u);
    // The gap is read once, and the memo adds no window since it is not beyond the server's
    // position.
    EXPECT_EQ(windows(), (std::vector<SerialRange>{{MAX - 1, MAX}}));
    EXPECT_EQ(searches().size(), 1u);  // no walk past the largest serial
    EXPECT_EQ(last_serial(*isapi, MAX), MAX);
}

// The users list, on the same paired terminal.
class UsersList : public Backfill {};

// 65 users in pages of 30 take three requests, at positions 0, 30 and 60, the last bringing 5. The
// search counter goes up once for the whole listing, and its new value forms the ID in all three
// bodies.
TEST_F(UsersList, PagedUnderOneSearchIdAndSent) {
    for (int i = 1; i <= 65; ++i) model.users.push_back({{"employeeNo", std::to_string(i)}, {"name", "Сотрудник"}, {"numOfFP", i % 3}});
    const auto before = SEARCH_COUNTER.load();
    const auto users = read_users(*isapi);
    ASSERT_TRUE(users);
    EXPECT_EQ(users->size(), 65u);
    EXPECT_EQ(SEARCH_COUNTER.load(), before + 1);
    std::vector<std::string> bodies;
    for (const auto& r : terminal.received())
        if (r.header("Authorization")) bodies.push_back(r.body);
    const std::string id = "molarix" + std::to_string(before + 1);
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          R"({"UserInfoSearchCond":{"maxResults":30,"searchID":")" + id + R"(","searchResultPosition":0}})",
                          R"({"UserInfoSearchCond":{"maxResults":30,"searchID":")" + id + R"(","searchResultPosition":30}})",
                          R"({"UserInfoSearchCond":{"maxResults":30,"searchID":")" + id + R"(","searchResultPosition":60}})"}));

    // The first user was made with i = 1, so numOfFP is 1 % 3 = 1 in the body below.
    ASSERT_TRUE(send_users(state, {users->front()}));
    EXPECT_EQ(crm.received().back().query, "action=attendance_terminal_users_sync");
    EXPECT_EQ(crm.received().back().body, R"({"users":[{"employeeNo":"1","name":"Сотрудник","numOfFP":1}]})");
    // A 503 from the server is reported as being offline, and the call returns it as an error.
    crm.script(fakes::Reply(503, ""));
    EXPECT_EQ(send_users(state, {}).error(), ServerError::of(ServerError::Kind::Offline));

    // "MORE" with nothing matched ends the listing.
    terminal.clear_received();
    // With no matches the next position would equal this one, so following "MORE" alone would
    // repeat the same request without end.
    terminal.script("POST /ISAPI/AccessControl/UserInfo/Search?format=json",
                    testing::json_reply(json::parse(R"({"UserInfoSearch":{"responseStatusStrg":"MORE","numOfMatches":0}})")));
    EXPECT_EQ(read_users(*isapi)->size(), 0u);
    EXPECT_EQ(terminal.received().size(), 1u);
}

}  // namespace
}  // namespace molarix::terminal
