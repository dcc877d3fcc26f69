/*
 * Runs post, pair_blocking and check_clinic_blocking against the fixture's scripted server and
 * checks both ends: the request that arrived and the value or error text the caller got. A test
 * stores a device key where the call needs one, queues replies with crm.script, makes the call and
 * then reads crm.received. Replies are used up in the order they were queued, so the order of
 * script calls has to match the order of requests. An unreadable reply and a failed connection are
 * kept apart: the first still yields a status, the second just an error.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crm_fixture.h"
#include "platform/origin.h"
#include "xray/exchange.h"

namespace molarix::xray {
namespace {

using namespace std::chrono_literals;
using testing::KEY;
using Exchange = testing::WithCrm;

// A loopback port with nobody listening.
std::string closed_endpoint() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays zero from the initialiser, which makes bind pick a free one; getsockname then
    // reads back which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname both reads and writes this length, so it has to hold the buffer's size
    // beforehand.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port comes back in network byte order, hence ntohs. With the socket closed the
    // connection itself fails, before any HTTP status exists.
    return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api.php";
}

fakes::Reply html(int status) {
    fakes::Reply r(status, "<html><body>Bad gateway</body></html>");
    r.content_type = "text/html";
    return r;
}

TEST_F(Exchange, IntakeRequestCarriesKeyClinicAndCompactBody) {
    store_key();
    crm.script(fakes::Reply(200, R"({"clinicName":"Улыбка"})"));
    const auto reply = post(state, api_url, "c 1/&", nlohmann::ordered_json{{"z", 1}, {"a", "я"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body["clinicName"], "Улыбка");

    const auto got = crm.received().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api.php");
    // Form encoding of "c 1/&": the space becomes +, the slash %2F and the ampersand %26.
    // Unescaped, the ampersand would end the clinic parameter early.
    EXPECT_EQ(got.query, "action=xray_intake&clinic=c+1%2F%26");
    EXPECT_EQ(got.header("X-Xray-Device"), KEY);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("User-Agent"), USER_AGENT);
    EXPECT_EQ(got.body, R"({"z":1,"a":"я"})");
}

TEST_F(Exchange, NoKeyMeansNoTraffic) {
    const auto reply = post(state, api_url, "c", nlohmann::ordered_json{{"check", true}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "компьютер не подключён к клинике — введите код подключения");
    EXPECT_EQ(check_clinic_blocking(state, api_url, "c").error(), reply.error());
    // Both calls above were refused before anything was sent, not after a failed request.
    EXPECT_TRUE(crm.received().empty());
}

TEST_F(Exchange, UnreadableBodiesReadAsNullAndTransportFailuresAsNoConnection) {
    store_key();
    // Three bodies that yield no JSON value: a page of HTML, an empty one, and one passed through
    // cut(). The loop expects their statuses in this same order, each with a null body and no
    // error.
    crm.script(html(200));
    crm.script(fakes::Reply(503, ""));
    crm.script(fakes::Reply(200, R"({"ok":true,"duplicate":true})").cut());
    for (const int status : {200, 503, 200}) {
        const auto reply = post(state, api_url, "c", nlohmann::ordered_json::object());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, status);
        EXPECT_TRUE(reply->body.is_null()) << reply->body;
    }
    EXPECT_EQ(post(state, closed_endpoint(), "c", nlohmann::ordered_json::object()).error(), "нет связи с сервером");
}

TEST_F(Exchange, PairingReplies) {
    // A JSON member without braces, so that the cases can splice it in front of other members.
    const std::string key = R"("deviceKey":")" + KEY + R"(")";
    // Pairing succeeds on status 200 with a usable deviceKey and a string clinicId; the name is
    // optional, and a missing or numeric one reads as empty. A 200 lacking either required member
    // is reported as "Сервер ответил 200", and so is a key of KEY's length that ends in g. Even a
    // complete body is refused under 201. 400 and 403 share the bad-code text, 429 has its own,
    // and 401 and 302 show the bare number.
    const struct {
        fakes::Reply reply;
        std::expected<Pairing, std::string> result;
    } cases[] = {
        {{200, "{" + key + R"(,"clinicId":"c9","clinicName":"Улыбка"})"}, Pairing{KEY, "c9", "Улыбка"}},
        {{200, "{" + key + R"(,"clinicId":"c9"})"}, Pairing{KEY, "c9", ""}},
        {{200, "{" + key + R"(,"clinicId":"c9","clinicName":7})"}, Pairing{KEY, "c9", ""}},
        {{200, "{" + key + R"(,"clinicId":9})"}, std::unexpected("Сервер ответил 200")},
        {{200, R"({"clinicId":"c9"})"}, std::unexpected("Сервер ответил 200")},
        // A key that could never be read back is refused like a missing one.
        {{200, R"({"deviceKey":"abc","clinicId":"c9"})"}, std::unexpected("Сервер ответил 200")},
        {{200, R"({"deviceKey":")" + KEY.substr(1) + R"(g","clinicId":"c9"})"}, std::unexpected("Сервер ответил 200")},
        {html(200), std::unexpected("Сервер ответил 200")},
        {{400, ""}, std::unexpected("Код не подходит или устарел — запросите новый")},
        {{403, R"({"error":"bad_code"})"}, std::unexpected("Код не подходит или устарел — запросите новый")},
        {{429, ""}, std::unexpected("Слишком много попыток — подождите 15 минут")},
        {{401, ""}, std::unexpected("Сервер ответил 401")},
        {{302, ""}, std::unexpected("Сервер ответил 302")},
        {{201, "{" + key + R"(,"clinicId":"c9"})"}, std::unexpected("Сервер ответил 201")},
    };
    for (const auto& c : cases) {
        crm.script(c.reply);
        const auto got = pair_blocking(state, api_url, "ABCD1234", "Рентген");
        // Stops the test on a mismatch, because the branches below read c.result's value or error
        // according to what got holds.
        ASSERT_EQ(got.has_value(), c.result.has_value()) << c.reply.body;
        if (got) {
            EXPECT_EQ(got->device_key, c.result->device_key);
            EXPECT_EQ(got->clinic_id, c.result->clinic_id);
            EXPECT_EQ(got->clinic_name, c.result->clinic_name);
        } else {
            EXPECT_EQ(got.error(), c.result.error()) << c.reply.status << " " << c.reply.body;
        }
    }
    // The first request went out before any pairing had succeeded and with no key stored, so it
    // carries no device header.
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.query, "action=xray_pair");
    EXPECT_EQ(got.body, R"({"code":"ABCD1234","label":"Рентген"})");
    EXPECT_EQ(got.header("X-Xray-Device"), std::nullopt);
    EXPECT_EQ(pair_blocking(state, closed_endpoint(), "ABCD1234", "").error(), "нет связи с сервером");
}

// Looks at the requests alone, so no reply is scripted and the results are dropped. Unlike post,
// pairing goes ahead without a usable key: malformed stored text leaves out the header but not the
// request.
TEST_F(Exchange, PairingAgainPresentsTheValidStoredKeyOnly) {
    store_key();
    pair_blocking(state, api_url, "ABCD1234", "");
    store_key("not a key");
    pair_blocking(state, api_url, "ABCD1234", "");
    const auto got = crm.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("X-Xray-Device"), KEY);
    EXPECT_EQ(got[1].header("X-Xray-Device"), std::nullopt);
}

TEST_F(Exchange, ClinicCheckReplies) {
    store_key();
    // A 200 counts as success even with ok false or an HTML body, and the name is then empty;
    // pairing refuses the same HTML. The revoked and mismatch texts depend on a string error code,
    // so an array holding "device_revoked" falls back to the status text, as does 429, which has
    // no wording of its own here.
    const struct {
        fakes::Reply reply;
        std::expected<std::string, std::string> result;
    } cases[] = {
        {{200, R"({"clinicName":"Улыбка"})"}, "Улыбка"},
        {{200, R"({"ok":false})"}, ""},
        {html(200), ""},
        {{403, R"({"error":"device_revoked"})"}, std::unexpected(REVOKED)},
        {{401, R"({"error":"device_unknown"})"}, std::unexpected(REVOKED)},
        {{409, R"({"error":"device_clinic_mismatch"})"}, std::unexpected(CLINIC_MISMATCH)},
        {{403, R"({"error":["device_revoked"]})"}, std::unexpected("Сервер ответил 403")},
        {{429, ""}, std::unexpected("Сервер ответил 429")},
        {{500, R"({"error":"oops"})"}, std::unexpected("Сервер ответил 500")},
    };
    for (const auto& c : cases) {
        crm.script(c.reply);
        const auto got = check_clinic_blocking(state, api_url, "c1");
        ASSERT_EQ(got.has_value(), c.result.has_value()) << c.reply.body;
        if (got) EXPECT_EQ(got->clinic_name, *c.result);
        else EXPECT_EQ(got.error(), c.result.error());
    }
    EXPECT_EQ(crm.received().at(0).body, R"({"check":true})");
}

}  // namespace
}  // namespace molarix::xray
