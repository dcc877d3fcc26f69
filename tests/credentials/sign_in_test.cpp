#include "credentials/sign_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
// The ampersand, space, equals sign and non-ASCII letter all change under form encoding, so a raw
// copy into the request would show.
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
        // The process id keeps test runs going on at the same time out of each other's folders.
        folder = fs::temp_directory_path() / ("molarix-sign-in-" + std::to_string(::getpid()));
        fs::create_directories(folder / "Molarix");
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        log::init(folder / "logs", "test");
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    void SetUp() override {
        keychain_memory::reset();
        // Set for each test, because each has its own server with its own CA file.
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        // The line end is there to be trimmed: the header is expected to carry TOKEN without it.
        set_token(TOKEN + "\n");
        ASSERT_TRUE(credentials::save_login("Zoë", PASSWORD));
    }
    void TearDown() override {
        unsetenv("MOLARIX_TEST_CA_FILE");
        const std::string logged = read_file(log::current_file());
        EXPECT_EQ(logged.find(PASSWORD), std::string::npos);
        EXPECT_EQ(logged.find(TOKEN), std::string::npos);
        // Searching for the start alone also catches a token that was logged in shortened form.
        EXPECT_EQ(logged.find("tok-3f9a"), std::string::npos);
        keychain_memory::reset();
    }

    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next sign-in reads it. Opening it truncates the old token.
    static void set_token(const std::string& content) { std::ofstream(folder / "Molarix" / "crm-api-token") << content; }

    auto sign_in(std::string_view login, std::chrono::milliseconds timeout = 5s) {
        return credentials::sign_in(crm.origin(), login, timeout);
    }

    static inline fs::path folder;
    // Built anew for each test and before SetUp runs, so ca_file() is ready there and no replies
    // or requests carry over.
    fakes::FakeCrm crm;
};

TEST_F(SignIn, PostsTheExactRequestAndHandsTheReplyOn) {
    // The trailing text makes this invalid JSON, so the test passes only if the body is handed on
    // unparsed.
    const std::string body = R"({"ok":true,"name":"Зоя"} trailing)";
    crm.script(fakes::Reply(200, body));
    // The login was saved as "Zoë", so the lookup has to ignore case, while the request below must
    // carry the spelling given here.
    const auto reply = sign_in("zoë");
    ASSERT_TRUE(reply) << reply.error();
    // There are two layers: the outer result holds an error, the inner one is empty when no
    // password is saved.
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
        EXPECT_EQ(credentials::saved_logins()->empty(), forgotten) << status << body;
    }
}

TEST_F(SignIn, RedirectIsTheReply) {
    // The target is this same server, so a followed redirect would show up as a second request.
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
    EXPECT_EQ(credentials::saved_logins()->size(), 1u);
}

TEST_F(SignIn, NothingIsSentWithoutPasswordOrToken) {
    const auto none = sign_in("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A keychain that cannot be read is not "no password saved".
    keychain_memory::set_locked(true);
    EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("Хранилище паролей недоступно: the keyring is locked")));
    keychain_memory::set_locked(false);

    for (const std::string token : {"", "\n", "tök", "a\tb"}) {
        set_token(token);
        EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("network"))) << token;
    }
    fs::remove(folder / "Molarix" / "crm-api-token");
    EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("network")));
    EXPECT_EQ(sign_in("Zoë"), std::unexpected(std::string("network")));
    EXPECT_TRUE(crm.received().empty());

    // One warning for the run, naming the setting and the file it is read from.
    const std::string logged = read_file(log::current_file());
    const std::string warning = "the CRM API token is not set; it is read from " +
                                (folder / "Molarix" / "crm-api-token").string();
    const auto first = logged.find(warning);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, first + 1), std::string::npos);
}

// The tunnelling proxy of tests/fakes, run as a child; it ends when its standard input closes.
class ConnectProxy {
public:
    ConnectProxy() {
        int to_child[2], from_child[2];
        // Close-on-exec matters for the write end of to_child: if the child kept a copy, its
        // standard input would never close and it would not end. The copies made by dup2 do not
        // carry the flag, so the child keeps just its input and output.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execlp("python3", "python3", MOLARIX_SOURCE_DIR "/tests/fakes/connect_proxy.py", nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        // The first line printed is the port. If the child fails to start, the line is empty and
        // url() ends with ":", which the test checks for.
        port_ = line(10s);
    }
    ~ConnectProxy() {
        // Closing the input is what ends the child, so it has to come before waitpid, which would
        // otherwise block.
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + port_; }

    // The next line the proxy printed, or empty after `wait`.
    std::string line(std::chrono::milliseconds wait = 2s) {
        std::string text;
        char c = 0;
        pollfd p{output_, POLLIN, 0};
        // Reads byte by byte so that text after the line end stays in the pipe for the next call.
        // The wait starts afresh for each byte.
        while (::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::read(output_, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string port_;
};

// Restores an environment variable when the test ends.
struct EnvVar {
    // Only the pointer to the name is kept, so it must outlive this object, as a string literal
    // does.
    EnvVar(const char* n, const std::string& value) : name(n) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(n)) before = old;
        setenv(n, value.c_str(), 1);
    }
    // A variable that was absent is removed, not set to empty. Two objects for one variable undo
    // their changes correctly because locals are destroyed in reverse order.
    ~EnvVar() { before ? setenv(name, before->c_str(), 1) : unsetenv(name); }
    const char* name;
    std::optional<std::string> before;
};

TEST_F(SignIn, GoesThroughTheProxyTheSystemNames) {
    ConnectProxy proxy;
    ASSERT_FALSE(proxy.url().ends_with(":"));
    const EnvVar https_proxy("https_proxy", proxy.url());
    // Clears any exemption inherited from the caller's environment, which could otherwise let the
    // request bypass the proxy.
    const EnvVar no_proxy("no_proxy", "");
    crm.script(fakes::Reply(200, "through"));
    const auto reply = sign_in("Zoë");
    ASSERT_TRUE(reply && *reply) << (reply ? "no reply" : reply.error());
    EXPECT_EQ((*reply)->body, "through");
    EXPECT_EQ(proxy.line(), "CONNECT " + crm.origin().substr(std::string("https://").size()));

    // A host the system exempts is reached directly.
    const EnvVar exempt("no_proxy", "127.0.0.1");
    crm.script(fakes::Reply(200, "direct"));
    const auto direct = sign_in("Zoë");
    ASSERT_TRUE(direct && *direct);
    EXPECT_EQ((*direct)->body, "direct");
    // An empty line means the proxy printed nothing more within 300 ms, so the second request did
    // not pass through it.
    EXPECT_EQ(proxy.line(300ms), "");
}

}  // namespace
}  // namespace molarix
