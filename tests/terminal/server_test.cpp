// The bridge's CRM server exchanges against the local fake CRM server.

#include <regex>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/origin.h"
#include "terminal/server.h"

namespace molarix::terminal {
namespace {

using fakes::Reply;
using testing::DEVICE_KEY;
using TerminalServer = testing::WithCrm;
using Kind = ServerError::Kind;

// Scripts one reply on a local HTTP server, makes a client call and then checks both the request
// that arrived and the value or error that came back. The server and heartbeat calls need a sealed
// device key first, while pair_on_server works from a typed code and the device's facts. All tests
// share the fixture's state, so a test that redirects state.api_url does so as its last step. The
// status tables fix which HTTP answers count as success and which error text the user sees, and
// the two kinds of call read the same status differently.
TEST_F(TerminalServer, ActionCarriesTheDeviceKeyAndTheBody) {
    seal(Secret::DeviceKey, DEVICE_KEY);
    crm.script(Reply(200, R"({"gaps":[[1,2]],"lastSerial":"9"})"));
    const auto answer = server(state, "attendance_terminal_state", nlohmann::json::object());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["lastSerial"], "9");
    // Taken after the call, since the request exists once the client has sent it; an empty list
    // would make at(0) throw and end the test here.
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api.php");
    EXPECT_EQ(got.query, "action=attendance_terminal_state");
    EXPECT_EQ(got.header("X-Attendance-Terminal"), DEVICE_KEY);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("User-Agent"), USER_AGENT);
    EXPECT_EQ(got.body, "{}");
}

// Covers two ways of having no usable key: nothing sealed yet, and a sealed value that is one
// character short. The first goes through server and the second through heartbeat, so both entry
// points must make the check.
TEST_F(TerminalServer, NoValidKeyMeansNothingSent) {
    EXPECT_EQ(server(state, "attendance_terminal_state", {}).error(), ServerError::of(Kind::NotPaired));
    // Sealing succeeds with the shortened key; it is refused when it is loaded for the call.
    seal(Secret::DeviceKey, DEVICE_KEY.substr(1));
    EXPECT_EQ(heartbeat(state, "", false, "").error().text(), "терминал не подключён к клинике");
    EXPECT_TRUE(crm.received().empty());
}

// The status alone picks the outcome. The body matters just for the data of a 200 and for the
// short name that may be added to an unmapped status.
TEST_F(TerminalServer, EveryStatusMapsToItsCase) {
    seal(Secret::DeviceKey, DEVICE_KEY);
    struct Case {
        int status;
        const char* body;
        std::optional<ServerError> error;  // none: success
    };
    // A 200 succeeds even when its body is no JSON. 408, 429 and the 5xx rows count as being
    // offline, whatever the body. Other statuses are reported by number: 404 with "unknown_action"
    // gives the number and the name, while an error field holding the number 5 is left out. 201 is
    // an error too, although its body says ok.
    const Case cases[] = {
        {200, R"({"ok":true})", std::nullopt},
        {200, "<html>", std::nullopt},
        {401, "{}", ServerError::of(Kind::Revoked)},
        {403, "{}", ServerError::of(Kind::Revoked)},
        {409, "{}", ServerError::of(Kind::JobClosed)},
        {408, "{}", ServerError::of(Kind::Offline)},
        {429, "{}", ServerError::of(Kind::Offline)},
        {500, "{}", ServerError::of(Kind::Offline)},
        {503, "<html>", ServerError::of(Kind::Offline)},
        {404, "{}", ServerError::text_of("сервер ответил 404")},
        {404, R"({"error":"unknown_action"})", ServerError::text_of("сервер ответил 404 (unknown_action)")},
        {400, R"({"error":5})", ServerError::text_of("сервер ответил 400")},
        {201, R"({"ok":true})", ServerError::text_of("сервер ответил 201")},
        {302, "", ServerError::text_of("сервер ответил 302")},
    };
    for (const auto& c : cases) {
        crm.script(Reply(c.status, c.body));
        const auto answer = server(state, "attendance_terminal_jobs", {{"n", 1}});
        if (c.error) {
            // An unexpected success is compared as a default ServerError, because error() may be
            // read just when the answer holds no value.
            EXPECT_EQ(answer ? ServerError{} : answer.error(), *c.error) << c.status << " " << c.body;
        } else {
            EXPECT_TRUE(answer) << c.status << " " << c.body;
        }
    }
    // A body that does not parse becomes JSON null, so callers must be ready for a successful
    // answer without fields.
    crm.script(Reply(200, "not json"));
    EXPECT_EQ(server(state, "x", {}).value(), nullptr);
    EXPECT_EQ(ServerError::of(Kind::Revoked).text(), "терминал отключён в Molarix — подключите заново новым кодом");
    EXPECT_EQ(ServerError::of(Kind::JobClosed).text(), "задание уже закрыто в Molarix");

    // No HTTP status exists when the connection fails, yet the text is that of the Offline kind.
    state.api_url = "https://127.0.0.1:1/api.php";  // nobody there
    EXPECT_EQ(server(state, "x", {}).error().text(), "нет связи с сервером Molarix");
}

TEST_F(TerminalServer, HeartbeatBody) {
    seal(Secret::DeviceKey, DEVICE_KEY);
    crm.script(Reply(200, R"({"clockSkewWarn":true})"));
    EXPECT_EQ(heartbeat(state, "2026-12-19T10:00:00+05:00", true, "192.168.1.64").value()["clockSkewWarn"], true);
    // Parsed before comparing, so the order of the keys in the sent body does not matter.
    const auto body = nlohmann::json::parse(crm.received().at(0).body);
    EXPECT_EQ(crm.received().at(0).query, "action=attendance_terminal_heartbeat");
    EXPECT_EQ(body["terminalTime"], "2026-12-19T10:00:00+05:00");
    EXPECT_EQ(body["terminalReachable"], true);
    EXPECT_EQ(body["ip"], "192.168.1.64");
    // The value comes from the clock of the machine running the test, so its form is checked
    // instead. regex_match must cover the whole string: a "Z" suffix or fractions of a second
    // would fail, a numeric offset such as +05:00 passes.
    EXPECT_TRUE(std::regex_match(body["pcTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << body["pcTime"];
}

// Fields in order: name, model, serial, MAC and firmware, as the expected pairing body further
// down spells out.
const DeviceInfo DEVICE{"Ресепшн", "AT-300F", "SERIAL0001", "a4:d5:c2:01:02:03", "V3.2.30 build 230101"};

// Pastes push in as raw JSON, so a test can pass an object, an array or a port of the wrong kind.
// The key goes between quotes without escaping and must not hold a quote or backslash.
std::string pairing(const std::string& push, const std::string& key = DEVICE_KEY) {
    return R"({"deviceKey":")" + key + R"(","terminalId":"t-7","push":)" + push + "}";
}

TEST_F(TerminalServer, PairingSendsTheDeviceFactsWithoutAnyKey) {
    seal(Secret::DeviceKey, DEVICE_KEY);  // an earlier pairing's key stays home
    // The port arrives as the string "8443" and no protocol is given; the parsed result must hold
    // the number 8443 and "HTTPS".
    crm.script(Reply(200, pairing(R"({"host":"crm.example","port":"8443","path":"/hook","user":"u","password":"p"})")));
    const auto paired = pair_on_server(state, "AB12CD34", DEVICE, 4711);
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->device_key, DEVICE_KEY);
    EXPECT_EQ(paired->terminal_id, "t-7");
    EXPECT_EQ(paired->push, (PushConfig{"crm.example", "/hook", "HTTPS", "u", "p", 8443}));

    const auto got = crm.received().at(0);
    EXPECT_EQ(got.query, "action=attendance_terminal_pair");
    // The sealed key is present in the state, so this fails if pairing ever reuses the header code
    // of the ordinary calls.
    EXPECT_FALSE(got.header("X-Attendance-Terminal"));
    // Compares the whole object, so an extra field fails as well as a missing one. lastSerial must
    // be a JSON number, not a string.
    EXPECT_EQ(nlohmann::json::parse(got.body),
              (nlohmann::json{{"code", "AB12CD34"}, {"name", "Ресепшн"}, {"model", "AT-300F"}, {"serial", "SERIAL0001"},
                              {"mac", "a4:d5:c2:01:02:03"}, {"firmware", "V3.2.30 build 230101"}, {"lastSerial", 4711}}));
}

TEST_F(TerminalServer, PairingAnswers) {
    const std::string good = R"("host":"h","path":"/p","user":"u","password":"p")";
    struct Case {
        int status;
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {200, pairing("{" + good + R"(,"port":443,"protocol":"HTTP"})"), ""},
        {200, pairing("{" + good + R"(,"port":443})", DEVICE_KEY.substr(1)), "сервер вернул неполный ответ"},
        {200, pairing("{" + good + R"(,"port":70000})"), "сервер вернул неполный ответ"},
        {200, pairing("{" + good + R"(,"port":0})"), "сервер вернул неполный ответ"},
        {200, pairing(R"({"host":"","path":"/p","user":"u","password":"p","port":443})"), "сервер вернул неполный ответ"},
        {200, pairing(R"({"host":"h","path":"/p","password":"p","port":443})"), "сервер вернул неполный ответ"},
        {200, pairing(R"({"host":" \t","path":"/p","user":"u","password":"p","port":443})"), "сервер вернул неполный ответ"},
        {200, pairing("[]"), "сервер вернул неполный ответ"},
        {200, "oops", "сервер вернул неполный ответ"},
        {400, "{}", "Код не подходит или устарел — запросите новый в Molarix"},
        {403, "{}", "Код не подходит или устарел — запросите новый в Molarix"},
        {404, "{}", "Код не подходит или устарел — запросите новый в Molarix"},
        {429, "{}", "Слишком много попыток — подождите 15 минут"},
        {500, "{}", "Сервер ответил 500"},
        {401, "{}", "Сервер ответил 401"},
    };
    for (const auto& c : cases) {
        crm.script(Reply(c.status, c.body));
        const auto paired = pair_on_server(state, "AB12CD34", DEVICE, 0);
        EXPECT_EQ(paired ? std::string() : paired.error(), c.error) << c.status << " " << c.body;
        if (paired) {
            EXPECT_EQ(paired->push.protocol, "HTTP");
        }
    }
    // Blanks around host, path and protocol go, as the terminal drops them; the account is kept as sent.
    crm.script(Reply(200, pairing(R"({"host":" h\n","path":"\t/p ","user":" u ","password":" p ","port":443,"protocol":" HTTP "})")));
    const auto padded = pair_on_server(state, "AB12CD34", DEVICE, 0);
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_EQ(padded->push, (PushConfig{"h", "/p", "HTTP", " u ", " p ", 443}));

    state.api_url = "https://127.0.0.1:1/api.php";
    EXPECT_EQ(pair_on_server(state, "AB12CD34", DEVICE, 0).error(), "нет связи с сервером Molarix");
}

}  // namespace
}  // namespace molarix::terminal
