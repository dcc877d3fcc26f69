#include "credentials/sign_in.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "platform/keychain_memory.h"
#include "platform/log.h"
#include "platform/origin.h"

namespace molarix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string TOKEN = "tok-3f9a!~ Z";
const std::string PASSWORD = "p&ss wörd=1";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = fs::temp_directory_path() / ("molarix-sign-in-" + std::to_string(::getpid()));
        fs::create_directories(folder / "Molarix");
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        log::init(folder / "logs", "test");
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    void SetUp() override {
        keychain_memory::reset();
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        set_token(TOKEN + "\n");
        ASSERT_TRUE(credentials::save_login("Zoë", PASSWORD));
    }
    void TearDown() override {
        unsetenv("MOLARIX_TEST_CA_FILE");
        const std::string logged = read_file(log::current_file());
        EXPECT_EQ(logged.find(PASSWORD), std::string::npos);
        EXPECT_EQ(logged.find(TOKEN), std::string::npos);
        EXPECT_EQ(logged.find("tok-3f9a"), std::string::npos);
        keychain_memory::reset();
    }

    static void set_token(const std::string& content) { std::ofstream(folder / "Molarix" / "crm-api-token") << content; }

    auto sign_in(std::string_view login, std::chrono::milliseconds timeout = 5s) {
        return credentials::sign_in(crm.origin(), login, timeout);
    }

    static inline fs::path folder;
    fakes::FakeCrm crm;
};

TEST_F(SignIn, PostsTheExactRequestAndHandsTheReplyOn) {
    const std::string body = R"({"ok":true,"name":"Зоя"} trailing)";
    crm.script(fakes::Reply(200, body));
    const auto reply = sign_in("zoë");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(*reply);
    EXPECT_EQ((*reply)->status, 200);
    EXPECT_EQ((*reply)->body, body);
    // Keys in the record's order: status, then body.
    EXPECT_EQ(nlohmann::ordered_json(**reply).dump(), nlohmann::ordered_json({{"status", 200}, {"body", body}}).dump());
    EXPECT_TRUE(nlohmann::ordered_json(**reply).dump().starts_with("{\"status\":200,"));

    const auto got = crm.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api.php");
    EXPECT_EQ(got[0].query, "action=login");
    EXPECT_EQ(got[0].header("X-CRM-Auth"), TOKEN);
    EXPECT_EQ(got[0].header("User-Agent"), USER_AGENT);
    EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The login as the page gave it (cleaned), the password as saved.
    EXPECT_EQ(got[0].body, "login=zo%C3%AB&password=p%26ss+w%C3%B6rd%3D1");
}

TEST_F(SignIn, RejectedPasswordIsForgottenOnlyOnInvalidCredentials) {
    const std::tuple<int, std::string, bool> cases[] = {
        {401, R"({"error":"invalid_credentials"})", true},
        {401, R"({"error":"locked"})", false},
        {200, R"({"error":"invalid_credentials"})", false},
        {500, "oops", false},
    };
    for (const auto& [status, body, forgotten] : cases) {
        ASSERT_TRUE(credentials::save_login("Zoë", PASSWORD));
        crm.script(fakes::Reply(status, body));
        const auto reply = sign_in("Zoë");
        ASSERT_TRUE(reply && *reply) << status;
        EXPECT_EQ((*reply)->status, status);
        EXPECT_EQ((*reply)->body, body);
        EXPECT_EQ(credentials::saved_logins().empty(), forgotten) << status << body;
    }
}

TEST_F(SignIn, RedirectIsTheReply) {
    crm.script(fakes::Reply(302, "").header("Location", crm.origin() + "/login"));
    const auto reply = sign_in("Zoë");
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->status, 302);
    EXPECT_EQ(crm.received().size(), 1u);
}

TEST_F(SignIn, NoAnswerOrCutBodyIsNetwork) {
    crm.script(fakes::Reply().after(3s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in("Zoë", 300ms), std::unexpected(std::string("network")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    crm.script(fakes::Reply(200, "0123456789").cut());
    EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("network")));
    EXPECT_EQ(credentials::saved_logins().size(), 1u);
}

TEST_F(SignIn, NothingIsSentWithoutPasswordOrToken) {
    const auto none = sign_in("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    for (const std::string token : {"", "\n", "tök", "a\tb"}) {
        set_token(token);
        EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("no_api_token"))) << token;
    }
    fs::remove(folder / "Molarix" / "crm-api-token");
    EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("no_api_token")));
    EXPECT_TRUE(crm.received().empty());
}

}  // namespace
}  // namespace molarix
