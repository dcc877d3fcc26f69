// The digest client against a real digest server from the system (lighttpd's mod_auth), on a LAN
// address inside this test's own network namespace.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"
#include "terminal/digest.h"
#include "terminal/isapi.h"

extern char** environ;

namespace molarix::terminal {
namespace {

// Must equal the server.bind address in the configuration written below.
const net::Ipv4 TERMINAL = *net::parse_ipv4("192.168.50.2");

// Runs a real lighttpd for the length of a test: the constructor writes its files, starts it and
// waits for an answer, and the destructor stops it. The folder must outlive the object, since the
// server reads its files from there.
class Lighttpd {
public:
    Lighttpd(const std::filesystem::path& dir, const std::string& password, const std::string& algorithms) {
        std::filesystem::create_directories(dir / "root/ISAPI/System");
        std::ofstream(dir / "root/ISAPI/System/deviceInfo")
            << "<DeviceInfo><deviceName>Real</deviceName><serialNumber>LIGHTTPD0001</serialNumber></DeviceInfo>";
        // An htdigest line is user:realm:MD5(user:realm:password), so the realm here must equal
        // the one in auth.require. The temporary stream closes at the end of the statement, so the
        // file is complete before the server starts.
        std::ofstream(dir / "users") << "admin:terminal:" << md5_hex("admin:terminal:" + password) << "\n";
        std::ofstream(dir / "lighttpd.conf")
            << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            << "server.bind = \"192.168.50.2\"\nserver.port = 80\n"
            << "server.document-root = \"" << (dir / "root").string() << "\"\n"
            << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
            << "mimetype.assign = (\"\" => \"application/xml\")\n"
            << "auth.backend = \"htdigest\"\n"
            << "auth.backend.htdigest.userfile = \"" << (dir / "users").string() << "\"\n"
            << "auth.require = (\"/ISAPI/\" => (\"method\" => \"digest\", \"realm\" => \"terminal\", "
            << "\"algorithm\" => \"" << algorithms << "\", \"require\" => \"valid-user\"))\n";
        const std::string conf = (dir / "lighttpd.conf").string();
        // -D keeps lighttpd in the foreground, so pid_ is the server itself and the destructor's
        // signal reaches it.
        const char* argv[] = {"/usr/sbin/lighttpd", "-D", "-f", conf.c_str(), nullptr};
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        // Ready once it answers on port 80.
        for (int i = 0; i < 200; ++i) {
            // Any error but Unreachable means the port answers. The blank password makes the
            // opening fail even on a ready server, so error() can be read; tests must therefore
            // not configure a blank one. The sleeps add up to at most 200 x 20 ms = 4 s.
            if (Isapi::open(TERMINAL, "http", "").error().kind != IsapiError::Kind::Unreachable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Lighttpd() {
        // Essential guard: kill() with -1 would signal every process it may reach, and with 0 the
        // test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and ensures it has exited, so port 80 is free for the next
        // test's server.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Tells that the process was started, not that it answered in time.
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class TerminalInterop : public testing::WithState {};

// The colon and the Cyrillic letters check that the password enters the hash unaltered, although
// the hashed text itself is separated by colons.
TEST_F(TerminalInterop, RealDigestServerTakesOurHeaderAndRefusesAWrongPassword) {
    Lighttpd server(dir.path, "Adm1n:пароль", "MD5");
    ASSERT_TRUE(server.running());
    auto opened = Isapi::open(TERMINAL, "http", "Adm1n:пароль");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->info.serial, "LIGHTTPD0001");
    // Later requests reuse the nonce with a higher count, and the server keeps accepting them.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(opened->isapi.call_for("GET", "/ISAPI/System/deviceInfo")) << i;
    EXPECT_EQ(Isapi::open(TERMINAL, "http", "wrong").error(), IsapiError::auth());
}

// The server offers both algorithms, and the client must pass over the one it cannot compute
// instead of giving up at the first.
TEST_F(TerminalInterop, StrongerAlgorithmOfferedFirstStillGetsMd5) {
    Lighttpd server(dir.path, "secret", "SHA-256|MD5");
    ASSERT_TRUE(server.running());
    auto opened = Isapi::open(TERMINAL, "http", "secret");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->info.name, "Real");
}

TEST_F(TerminalInterop, OnlyAnAlgorithmWeCannotComputeIsNamed) {
    Lighttpd server(dir.path, "secret", "SHA-256");
    ASSERT_TRUE(server.running());
    const auto opened = Isapi::open(TERMINAL, "http", "secret");
    ASSERT_FALSE(opened);
    // The error carries the algorithm's name, and the comparison covers it, so a plain
    // authentication failure would not pass.
    EXPECT_EQ(opened.error(), IsapiError::unsupported("SHA-256"));
}

}  // namespace
}  // namespace molarix::terminal
