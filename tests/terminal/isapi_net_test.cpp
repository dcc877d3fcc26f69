// The terminal client against a fake terminal on a LAN address at ports 80 and 443; run inside
// a network namespace of its own (tests/support/netns_run.sh).

#include <gtest/gtest.h>

#include "device_model.h"
#include "fake_terminal.h"
#include "terminal/isapi.h"

namespace molarix::terminal {
namespace {

using fakes::FakeTerminal;
using fakes::FakeTerminalOptions;
using fakes::Reply;

// Drives the terminal client through opening, digest login, scheme choice, key pinning and writes,
// and judges it by the requests that reach a fake terminal. A test builds the fake with on_lan,
// sets challenges or replies before calling Isapi::open, then reads back received() or schemes()
// to see what was sent and in what order. The fakes share one address and the same ports, so one
// must be destroyed before the next is built; that is why tests with several put them in blocks or
// loop bodies.
const net::Ipv4 TERMINAL = *net::parse_ipv4("192.168.50.2");
const std::string PASSWORD = "Admin12345";

FakeTerminalOptions on_lan(bool http = true, bool https = true) {
    FakeTerminalOptions o;
    o.address = "192.168.50.2";
    o.http_port = http ? 80 : -1;
    o.https_port = https ? 443 : -1;
    return o;
}

std::string auth_of(const fakes::Received& r) { return r.header("Authorization").value_or(""); }

Reply xml(std::string body, int status = 200) {
    Reply r(status, std::move(body));
    r.content_type = "application/xml";
    return r;
}

// The first request of a handle learns the challenge from one 401; its second send and every
// later request carry the header byte for byte, counting nc on the same nonce.
TEST(IsapiDigest, HeaderExactAndNonceCountedAcrossRequests) {
    FakeTerminal terminal(on_lan());
    // The fake puts its current nonce in place of {nonce}. Of the two qop values offered the
    // client has to pick auth, as the expected header below shows.
    terminal.set_challenges({R"(Digest realm="terminal", qop="auth,auth-int", nonce="{nonce}")"});
    auto opened = Isapi::open(TERMINAL, "", PASSWORD);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->isapi.scheme(), "https");
    EXPECT_EQ(opened->isapi.base_url(), "https://192.168.50.2");
    EXPECT_EQ(opened->info.serial, terminal.options().serial);
    EXPECT_EQ(opened->info.firmware, "V3.2.30 build 230101");

    terminal.answer("GET /ISAPI/System/time", xml("<Time><localTime>x</localTime></Time>"));
    ASSERT_TRUE(opened->isapi.call_for("GET", "/ISAPI/System/time"));

    const auto got = terminal.received();
    // Three requests: the bare probe answered with 401, the same probe with credentials, and the
    // time call, which reuses the nonce and so costs no second 401.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(auth_of(got[0]), "");
    const std::string nonce = terminal.nonce();
    for (const auto& [i, uri, nc] : {std::tuple{1, "/ISAPI/System/deviceInfo", "00000001"},
                                     std::tuple{2, "/ISAPI/System/time", "00000002"}}) {
        auto p = fakes::digest_params(auth_of(got[i]));
        const std::string cnonce = p["cnonce"];
        EXPECT_EQ(cnonce.size(), 16u);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        const std::string response =
            fakes::expected_digest_response(PASSWORD, "terminal", nonce, "GET", uri, nc, cnonce, "auth");
        // The whole string is compared, so the order of the parameters and their quoting count
        // too: qop and nc stand without quotes, the others with them.
        EXPECT_EQ(auth_of(got[i]), std::string("Digest username=\"admin\", realm=\"terminal\", nonce=\"") + nonce +
                                       "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
                                       "\", response=\"" + response + "\"");
    }
    EXPECT_NE(fakes::digest_params(auth_of(got[1]))["cnonce"], fakes::digest_params(auth_of(got[2]))["cnonce"]);
}

struct ChallengeCase {
    const char* name;
    std::vector<std::string> challenges;
    const char* tail;  // what the Authorization must end with ("{response}" filled in)
    // The qop that goes into the expected response hash, spelled as the challenge spells it; empty
    // means the older form of the hash, without nc and cnonce.
    const char* qop;
};

class IsapiChallenges : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(IsapiChallenges, HeaderFollowsTheChallenge) {
    const auto& c = GetParam();
    FakeTerminal terminal(on_lan());
    terminal.set_challenges(c.challenges);
    auto opened = Isapi::open(TERMINAL, "https", PASSWORD);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto sent = auth_of(terminal.received().back());
    auto p = fakes::digest_params(sent);
    // Realm, nc and cnonce come from the header under test, but the nonce comes from the fake, so
    // an answer built on another nonce fails.
    const std::string response = fakes::expected_digest_response(PASSWORD, p["realm"], terminal.nonce(), "GET",
                                                                 "/ISAPI/System/deviceInfo", p["nc"], p["cnonce"], c.qop);
    std::string tail = c.tail;
    tail.replace(tail.find("{response}"), 10, response);
    EXPECT_TRUE(sent.ends_with(tail)) << sent;
    if (std::string(c.qop).empty()) {
        EXPECT_EQ(sent.find("nc="), std::string::npos) << sent;
    }
}

// With only auth-int on offer the client answers in the form without qop. Algorithm is written
// before opaque whatever their order in the challenge. Basic and a Digest whose realm holds
// non-ASCII bytes are passed over for the next usable challenge, and parameter names match in any
// letter case. The value algorithm=md5 is repeated as the terminal spelled it, and qop AUTH enters
// the hash in its own spelling. SHA-256 and MD5-sess ahead of MD5 do not stop the search.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsapiChallenges,
    ::testing::Values(
        ChallengeCase{"AuthIntOnly", {R"(Digest realm="terminal", qop="auth-int", nonce="{nonce}")"},
                      R"(uri="/ISAPI/System/deviceInfo", response="{response}")", ""},
        ChallengeCase{"AlgorithmThenOpaque",
                      {R"(Digest realm="terminal", nonce="{nonce}", opaque="5ccc069c", algorithm=MD5, qop="auth")"},
                      R"(response="{response}", algorithm=MD5, opaque="5ccc069c")", "auth"},
        ChallengeCase{"BasicFirstAndNonAsciiSkipped",
                      {R"(Basic realm="terminal")", "Digest realm=\"caf\xC3\xA9\", nonce=\"other\"",
                       R"(DIGEST REALM="terminal", NONCE="{nonce}", QOP=AUTH)"},
                      R"(response="{response}")", "AUTH"},
        ChallengeCase{"Md5SessAndSha256BeforeMd5",
                      {R"(Digest realm="terminal", nonce="{nonce}", algorithm=SHA-256, qop="auth")",
                       R"(Digest realm="terminal", nonce="{nonce}", algorithm=MD5-sess, qop="auth")",
                       R"(Digest realm="terminal", nonce="{nonce}", algorithm=md5, qop="auth")"},
                      R"(response="{response}", algorithm=md5)", "auth"}),
    [](const auto& info) { return std::string(info.param.name); });

// A handle may outlive its nonce. The call must recover by itself both when the 401 marks the old
// nonce as stale and when it says stale=false, since either way the 401 offers a different nonce.
TEST(IsapiDigest, ExpiredNonceIsRefreshedOnTheFirstSendOfACall) {
    for (const char* stale : {"{stale}", "false"}) {
        FakeTerminal terminal(on_lan());
        terminal.set_challenges({std::string(R"(Digest realm="terminal", qop="auth", nonce="{nonce}", stale=)") + stale});
        auto opened = Isapi::open(TERMINAL, "https", PASSWORD);
        ASSERT_TRUE(opened);
        // The new nonce is made after the opening, so the handle still holds the old one; clearing
        // the list leaves just the sends of the next call to count.
        terminal.rotate_nonce();
        terminal.clear_received();
        EXPECT_TRUE(opened->isapi.call_for("GET", "/ISAPI/System/deviceInfo")) << stale;
        const auto got = terminal.received();
        ASSERT_EQ(got.size(), 2u) << stale;
        EXPECT_EQ(got[0].header("Authorization").has_value(), true);
        auto p = fakes::digest_params(auth_of(got[1]));
        EXPECT_EQ(p["nonce"], terminal.nonce());
        // nc belongs to a nonce, so it starts again at 1 with the new one.
        EXPECT_EQ(p["nc"], "00000001");
    }
}

TEST(IsapiDigest, RefusalsEndInAuth) {
    {  // a wrong password: one challenge, one answer refused
        FakeTerminal terminal(on_lan());
        const auto opened = Isapi::open(TERMINAL, "https", "wrong");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), IsapiError::auth());
        EXPECT_EQ(opened.error().text(), "терминал не принял пароль admin");
        EXPECT_EQ(terminal.received().size(), 2u);
        EXPECT_EQ(terminal.schemes(), (std::vector<std::string>{"https", "https"}));  // http is not tried
    }
    {  // a terminal that calls every nonce stale
        FakeTerminal terminal(on_lan());
        terminal.set_challenges({R"(Digest realm="terminal", nonce="{nonce}", stale=true)"});
        // Refusing far more sends than the client makes means that its own limit ends the
        // exchange: a bare probe, an answer, and one more answer for the stale nonce, three in
        // all.
        terminal.refuse_next(100);
        EXPECT_EQ(Isapi::open(TERMINAL, "https", PASSWORD).error(), IsapiError::auth());
        EXPECT_EQ(terminal.received().size(), 3u);
    }
    // Three replies that leave nothing to answer: no challenge, Basic alone, and a Digest with an
    // empty nonce. The client stops after the bare probe and sends no credentials.
    for (const auto& challenges : std::vector<std::vector<std::string>>{
             {}, {R"(Basic realm="terminal")"}, {R"(Digest realm="terminal", nonce="")"}}) {
        FakeTerminal terminal(on_lan());
        terminal.set_challenges(challenges);
        EXPECT_EQ(Isapi::open(TERMINAL, "https", PASSWORD).error(), IsapiError::auth());
        EXPECT_EQ(terminal.received().size(), 1u);
    }
}

TEST(IsapiDigest, OnlyAnAlgorithmWeCannotComputeIsNamedNotCalledAWrongPassword) {
    FakeTerminal terminal(on_lan());
    terminal.set_challenges({R"(Digest realm="terminal", nonce="{nonce}", algorithm=SHA-256, qop="auth")",
                             R"(Digest realm="terminal", nonce="{nonce}", algorithm=SHA-512-256)"});
    const auto opened = Isapi::open(TERMINAL, "https", PASSWORD);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, IsapiError::Kind::Unsupported);
    EXPECT_EQ(opened.error().text(), "алгоритм входа SHA-256 не поддерживается: терминал не предложил вход по MD5");
}

TEST(IsapiOpen, SchemeOrderAndWhatEndsTheProbing) {
    {  // preferred http: http answers 404 and ends the opening; https is never asked
        FakeTerminal terminal(on_lan());
        terminal.answer("GET /ISAPI/System/deviceInfo", xml("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>", 404));
        const auto opened = Isapi::open(TERMINAL, "http", PASSWORD);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, IsapiError::Kind::Status);
        EXPECT_EQ(opened.error().code, 404);
        EXPECT_EQ(terminal.schemes(), (std::vector<std::string>{"http", "http"}));
    }
    for (const char* preferred : {"", "https", "HTTP"}) {  // https refused, http answers
        FakeTerminal terminal(on_lan(true, false));
        const auto opened = Isapi::open(TERMINAL, preferred, PASSWORD);
        ASSERT_TRUE(opened) << preferred;
        EXPECT_EQ(opened->isapi.scheme(), "http");
        // There is no key to pin without TLS, so the pin stays empty.
        EXPECT_EQ(opened->isapi.peer_pin(), "");
    }
    {  // paired over https: an http-only terminal is never contacted
        FakeTerminal terminal(on_lan(true, false));
        // The true in the policy rules out plain http. Without it the same https preference falls
        // back to http, as the loop above shows.
        const auto opened = Isapi::open(TERMINAL, "https", PASSWORD, TlsPolicy{"", true});
        EXPECT_EQ(opened.error(), IsapiError::unreachable());
        EXPECT_TRUE(terminal.received().empty());
    }
    {  // a reply without a serial number
        FakeTerminal terminal(on_lan());
        terminal.set_auth(false);
        // Status 200 is not enough to open: without device information the reply is treated as a
        // refusal, and its statusString becomes the detail in the text.
        terminal.answer("GET /ISAPI/System/deviceInfo",
                        xml("<ResponseStatus><statusString>Device Busy</statusString></ResponseStatus>"));
        const auto opened = Isapi::open(TERMINAL, "", PASSWORD);
        EXPECT_EQ(opened.error().text(), "терминал отказал (200, Device Busy)");
    }
}

TEST(IsapiOpen, NothingListeningIsUnreachableAfterFourProbes) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Isapi::open(TERMINAL, "", PASSWORD).error(), IsapiError::unreachable());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // refused, not timed out
}

TEST(IsapiOpen, AHeadWithABrokenBodyIsAStatusNotUnreachable) {
    FakeTerminal terminal(on_lan());
    terminal.set_auth(false);
    terminal.answer("GET /ISAPI/System/deviceInfo", xml(FakeTerminal::device_info_xml(terminal.options())).cut());
    const auto opened = Isapi::open(TERMINAL, "", PASSWORD);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), IsapiError::status(200, ""));
    // A received head proves that something answers, so the empty preference does not lead on to
    // http.
    EXPECT_EQ(terminal.received().size(), 1u);
}

TEST(IsapiPin, PinnedKeyHoldsAndAChangedKeyStopsBeforeSending) {
    // Kept outside the block: the first terminal must be gone before the second can take its
    // ports, but its pin is needed afterwards.
    std::string pin;
    {
        FakeTerminal terminal(on_lan());
        const auto opened = Isapi::open(TERMINAL, "", PASSWORD);
        ASSERT_TRUE(opened);
        pin = opened->isapi.peer_pin();
        EXPECT_EQ(pin, terminal.key_pin());
        EXPECT_TRUE(Isapi::open(TERMINAL, "https", PASSWORD, TlsPolicy{pin, true}));
    }
    FakeTerminal replaced(on_lan());  // same address, new key
    ASSERT_NE(replaced.key_pin(), pin);
    const auto opened = Isapi::open(TERMINAL, "https", PASSWORD, TlsPolicy{pin, true});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, IsapiError::Kind::CertChanged);
    EXPECT_TRUE(opened.error().text().starts_with("сертификат терминала изменился"));
    // The key is checked before a request goes out, so the replaced terminal sees neither a path
    // nor an answer to a challenge.
    EXPECT_TRUE(replaced.received().empty());
}

TEST(IsapiWrites, XmlAndJsonReplies) {
    FakeTerminal terminal(on_lan());
    terminal.set_auth(false);
    auto opened = Isapi::open(TERMINAL, "", PASSWORD);
    ASSERT_TRUE(opened);
    auto& isapi = opened->isapi;
    const std::string path = "/ISAPI/System/time";

    // For XML writes blanks around the status code are ignored and an empty 200 body counts as
    // success; code 4 fails even under HTTP 200, with subStatusCode as the detail.
    for (const auto& [reply, ok] : std::vector<std::pair<std::string, bool>>{
             {"<ResponseStatus><statusCode> 1 </statusCode></ResponseStatus>", true},
             {"", true},
             {"<ResponseStatus><statusCode>4</statusCode><subStatusCode>badXmlContent</subStatusCode></ResponseStatus>",
              false}}) {
        terminal.script("PUT " + path, xml(reply));
        const auto put = isapi.put_xml(path, "<Time/>");
        EXPECT_EQ(put.has_value(), ok) << reply;
        if (!ok) {
            EXPECT_EQ(put.error().text(), "терминал отказал (200, badXmlContent)");
        }
    }
    const auto sent = terminal.received().back();
    EXPECT_EQ(sent.header("Content-Type"), "application/xml; charset=UTF-8");
    EXPECT_EQ(sent.body, "<Time/>");

    const std::string json_path = "/ISAPI/AccessControl/Configuration/attendanceMode?format=json";
    // JSON writes need a positive confirmation, so here an empty body fails, as does one nested
    // too deeply to read. The code may be text with blanks and a plus sign, and statusString alone
    // is enough if it reads OK in any letter case. The detail is subStatusCode first, then
    // statusString.
    for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"statusCode":1})", ""},
             {R"({"statusCode":" +1 "})", ""},
             {R"({"statusString":"oK"})", ""},
             {R"({"statusCode":4,"statusString":"Invalid","subStatusCode":"badJson"})",
              "терминал не подтвердил запись (badJson)"},
             {R"({"statusCode":4,"statusString":"Invalid"})", "терминал не подтвердил запись (Invalid)"},
             {"", "терминал не подтвердил запись (нет ответа)"},
             {testing::deep_json(), "терминал не подтвердил запись (нет ответа)"}}) {
        terminal.script("PUT " + json_path, Reply(200, reply));
        const auto put = put_json(isapi, json_path, nlohmann::json{{"b", 1}, {"a", "я"}});
        EXPECT_EQ(put ? std::string() : put.error(), error) << reply.substr(0, 80);
    }
    // nlohmann::json keeps object keys sorted, so a comes before b although b was given first; the
    // Cyrillic letter goes out as plain UTF-8.
    EXPECT_EQ(terminal.received().back().body, R"({"a":"я","b":1})");

    terminal.script("POST /ISAPI/x?format=json", Reply(200, "not json"));
    EXPECT_EQ(isapi.post_json("/ISAPI/x?format=json", nullptr).error(), IsapiError::status(200, "not json"));
    terminal.script("POST /ISAPI/x?format=json", Reply(200, testing::deep_json()));
    EXPECT_EQ(isapi.post_json("/ISAPI/x?format=json", nullptr).error().kind, IsapiError::Kind::Status);
    terminal.script("POST /ISAPI/x?format=json", Reply(200, R"({"n":2})"));
    EXPECT_EQ(isapi.post_json("/ISAPI/x?format=json", {{"q", 1}}).value()["n"], 2);
    EXPECT_EQ(terminal.received().back().header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace molarix::terminal
