/*
 * Runs the HTTP client against a scripted fake server and checks both ends of an exchange: the
 * answer or error handed to the caller, and the request as it arrived. Most tests queue replies
 * with `crm.script`, send through `http::send` or a `Session`, then read `crm.received()`. The
 * fixture names the fake's CA file in the environment, which has to happen before a request is
 * sent. The last test needs no server and checks how an origin is derived from a URL.
 */
#include "platform/http.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "platform/origin.h"

namespace molarix {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1); }
    void TearDown() override { unsetenv("MOLARIX_TEST_CA_FILE"); }

    // Leaves `method` unset; the first test relies on such a request arriving as a POST.
    http::Request post(const std::string& action) {
        http::Request r;
        r.url = crm.origin() + "/api.php";
        r.query = {{"action", action}};
        r.timeout = 5s;
        return r;
    }

    // GoogleTest builds a new fixture object for each test, so each one starts with its own fake.
    fakes::FakeCrm crm;
};

// The action holds a space and an ampersand: they must arrive as `+` and `%26`, or `x` would
// become a parameter of its own.
TEST_F(HttpTest, SendsJsonWithAgentQueryAndHeaders) {
    crm.script(fakes::Reply(200, R"({"ok":true})").header("Set-Cookie", "a=1").header("Set-Cookie", "b=2"));
    auto r = post("xray intake&x");
    r.headers = {{"X-Xray-Device", "k1"}};
    http::json_body(r, {{"b", 1}, {"a", "я"}});
    const auto answer = http::send(r);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->json()->at("ok"), true);
    // Two headers of one name stay separate values in their order, and the lookup ignores case.
    EXPECT_EQ(answer->header_values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

    const auto got = crm.received().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api.php");
    EXPECT_EQ(got.query, "action=xray+intake%26x");
    EXPECT_EQ(got.header("User-Agent"), USER_AGENT);
    EXPECT_EQ(got.header("X-Xray-Device"), "k1");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // With an Expect header the client could hold the body back until the server answers 100
    // Continue.
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    // The keys were given as b, a and arrive as a, b, because the JSON object sorts them.
    EXPECT_EQ(got.body, R"({"a":"я","b":1})");
}

// The four requests differ in method, headers, body and timeout, so a setting left over from one
// would show in the next. The third gives up after 300 ms while its reply takes 1500 ms.
TEST_F(HttpTest, SessionKeepsOneConnectionWhileEachRequestKeepsItsOwnSettings) {
    crm.script(fakes::Reply(200, R"({"ok":true})"));
    crm.script(fakes::Reply(404, "gone"));
    crm.script(fakes::Reply(200, "late").after(1500ms));
    crm.script(fakes::Reply(200, "again"));
    http::Session session;
    auto first = post("one");
    first.headers = {{"X-Xray-Device", "k1"}};
    http::json_body(first, {{"n", 1}});
    auto second = post("two");
    second.method = "GET";
    auto slow = post("three");
    slow.timeout = 300ms;

    const auto a = session.send(first);
    const auto b = session.send(second);
    const auto c = session.send(slow);
    const auto d = session.send(post("four"));
    // Checked before the answers are dereferenced below; `c` is left out because it has to fail.
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(b->body, "gone");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().timed_out);
    EXPECT_EQ(d->body, "again");  // a failed exchange does not spoil the session

    const auto got = crm.received();
    // The timed-out request counts too: it reached the server, only its reply came too late.
    ASSERT_EQ(got.size(), 4u);
    // The same client port on both requests means that they shared one connection.
    EXPECT_EQ(got[0].remote_port, got[1].remote_port);
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].header("X-Xray-Device"), std::nullopt);
    EXPECT_EQ(got[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(got[1].body, "");
    // A plain send still makes a connection of its own.
    ASSERT_TRUE(http::send(post("five")));
    EXPECT_NE(crm.received().back().remote_port, got[0].remote_port);
}

// Fields go out in the order given, unlike the sorted JSON keys. The ë becomes its two UTF-8
// bytes, `%C3%AB`; a space becomes `+`, so a real plus has to be `%2B`.
TEST_F(HttpTest, FormBodyKeepsFieldOrderAndEncodes) {
    auto r = post("login");
    http::form_body(r, {{"login", "Zoë B"}, {"password", "p&=+ %"}});
    ASSERT_TRUE(http::send(r));
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(got.body, "login=Zo%C3%AB+B&password=p%26%3D%2B+%25");
}

TEST_F(HttpTest, RedirectIsAnAnswer) {
    crm.script(fakes::Reply(302, "moved").header("Location", crm.origin() + "/elsewhere"));
    const auto answer = http::send(post("login"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->text(), "moved");
    // A single request at the server shows that the Location header was not followed.
    EXPECT_EQ(crm.received().size(), 1u);
}

// In the first half the status line arrives but the body breaks off, so the error still carries
// 200. In the second nothing arrives within the timeout.
TEST_F(HttpTest, StatusWithCutBodyIsToldApartFromNoAnswer) {
    crm.script(fakes::Reply(200, "0123456789").cut());
    const auto cut = http::send(post("a"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().failure, http::Failure::BodyFailed);
    EXPECT_EQ(cut.error().status, 200);

    crm.script(fakes::Reply().after(2s));
    auto stalled = post("a");
    stalled.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const auto none = http::send(stalled);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().failure, http::Failure::NoAnswer);
    EXPECT_TRUE(none.error().timed_out);
    // The limit lies between the 300 ms timeout and the 2 s reply, so waiting for the reply would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Written out as it stands, the value would end its header line and add a second header. The
// request has to fail before anything reaches the server.
TEST_F(HttpTest, HeaderWithLineBreakIsNotSent) {
    auto r = post("a");
    r.headers = {{"X-CRM-Auth", "t\r\nX-Evil: 1"}};
    EXPECT_FALSE(http::send(r));
    EXPECT_TRUE(crm.received().empty());
}

// A body of 2000 bytes against a limit of 1000 is an error, not an answer cut to size.
TEST_F(HttpTest, TooLongBodyFails) {
    crm.script(fakes::Reply(200, std::string(2000, 'x')));
    auto r = post("a");
    r.max_body = 1000;
    const auto answer = http::send(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().failure, http::Failure::BodyFailed);
}

TEST_F(HttpTest, UntrustedCertificateAndDeadPortGiveNoAnswer) {
    // Without the variable the fake's certificate no longer verifies. The unset in TearDown then
    // finds nothing to remove, which is no error.
    unsetenv("MOLARIX_TEST_CA_FILE");
    const auto untrusted = http::send(post("a"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().failure, http::Failure::NoAnswer);
    EXPECT_TRUE(crm.received().empty());

    http::Request dead;
    dead.url = "http://127.0.0.1:1/api.php";
    dead.timeout = 2s;
    EXPECT_FALSE(http::send(dead));
}

TEST_F(HttpTest, EnvironmentProxyForTheServerNoneForDevices) {
    // A proxy that answers nothing: a request through it fails, one around it arrives.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:1", 1);
    http::Request device = post("a");
    device.proxy = http::Proxy::None;
    const auto direct = http::send(device);
    const auto through = http::send(post("b"));
    // Restored before the assertions: a failing ASSERT returns at once and would leave the dead
    // proxy set for later tests.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
    EXPECT_TRUE(direct) << direct.error().text;
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().failure, http::Failure::NoAnswer);
    EXPECT_EQ(crm.received().size(), 1u);
}

// An origin is scheme, host and port: the host is lowercased, user info, path and query are
// dropped, and so is the scheme's default port (443 for https, 80 for http), while 8443 stays. A
// URL without a host, such as `about:blank`, has no origin.
TEST(HttpOrigin, OfUrls) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://crm.molarix.example/app?x=1", "https://crm.molarix.example"},
        {"https://CRM.Molarix.Example:443/", "https://crm.molarix.example"},
        {"https://crm.molarix.example:8443/a", "https://crm.molarix.example:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://user:pw@crm.molarix.example/", "https://crm.molarix.example"},
        {"molarix://localhost/bridge.html", "molarix://localhost"},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(http::origin_of(url), origin) << url;
}

}  // namespace
}  // namespace molarix
