/*
 * Checks the update path from version order and feed to the replaced program file, with a fake
 * server in place of the real one. The fixture points a Service at that server, has its
 * certificate accepted through MOLARIX_TEST_CA_FILE, and uses a small file as the program to
 * replace. A reply is queued with crm.script before the call that consumes it, and crm.received
 * tells how far a call got. Signatures come from the fixture folder or from Signer, which makes
 * its own key. A refused install is judged by its exact error and by the program file staying as
 * it was.
 */
#include "lib/update_service.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "platform/base64.h"
#include "platform/file_io.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    // Read in binary mode, because signatures cover exact bytes. A file that cannot be opened
    // gives an empty string.
    std::ifstream in(std::string(MOLARIX_SOURCE_DIR) + "/tests/fixtures/release/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The start of this test's own executable: an ELF header for the machine the tests run on.
std::string own_program_head() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    // 4096 bytes reach well past the 64 bytes of a 64-bit ELF header, so the tests can change
    // header fields and still have content behind them.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
}

// A throw-away release key of the real minisign tool, for artifacts made by the test.
class Signer {
public:
    explicit Signer(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        // Needs the minisign program on the PATH. -W makes a key without a password, so neither
        // this call nor the signing stops to ask for one.
        run("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key").string());
    }
    ~Signer() { fs::remove_all(dir_); }
    minisign::PublicKey key() const { return *minisign::parse_public_key(*file_io::read(dir_ / "key.pub")); }
    // The Base64 of the .minisig file, as the feed carries it.
    std::string sign(std::string_view bytes, const std::string& trusted_comment) const {
        // Each call writes over the same artifact and signature file. The signature is returned as
        // text, so those made earlier stay usable.
        const auto file = dir_ / "artifact";
        EXPECT_TRUE(file_io::replace(file, bytes, 0600));
        // The trusted comment is covered by minisign's signature, which is why the version and
        // platform can be carried in it. It is put in single quotes for the shell and so must not
        // hold one itself.
        run("minisign -S -s " + (dir_ / "key").string() + " -m " + file.string() + " -t '" + trusted_comment + "'");
        return base64::encode(*file_io::read(file.string() + ".minisig"));
    }

private:
    // A gtest ASSERT can only stand in a function returning void, and a constructor is not one, so
    // the check lives in this helper. A failure leaves this helper but not its caller.
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    }
    fs::path dir_;
};

const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

TEST(Versions, CompareAsSemanticVersions) {
    // order is 1, 0 or -1 as a is newer, equal or older, and empty when a version is malformed.
    // Numbers compare as numbers, so 0.7.10 is above 0.7.9 and rc.2 below rc.10. A pre-release
    // ranks below its release, a word above a number in the same place, and build data after "+"
    // does not count. Two-part versions, a leading "v", a leading zero, a trailing space and an
    // empty text are refused, not repaired.
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"0.7.4", "0.7.3", 1},         {"0.7.3", "0.7.3", 0},          {"0.7.10", "0.7.9", 1},
        {"1.0.0", "0.99.99", 1},       {"0.7.3", "0.8.0", -1},         {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1},    {"1.0.0+build.5", "1.0.0", 0},
        {"0.7", "0.7.3", std::nullopt}, {"v0.7.4", "0.7.3", std::nullopt}, {"0.07.4", "0.7.3", std::nullopt},
        {"0.7.4 ", "0.7.3", std::nullopt}, {"", "0.7.3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updates::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterService, ObtainsFeedAndKeyFromTheContext) {
    auto s = updates::obtain(context(), "https://crm.test");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->feed_url, "https://crm.test/desktop/updates/latest.json");
    EXPECT_EQ(s->current, "0.7.3");
    // Only the start is compared, since the rest depends on the machine the tests run on.
    EXPECT_TRUE(s->platform.starts_with("linux-"));
    EXPECT_FALSE(s->executable.empty());
    // The feed address is built from the origin, so a plain http origin is refused here, before
    // any request is made.
    EXPECT_EQ(updates::obtain(context(), "http://crm.test").error(), "the release feed must be https");

    // The variable replaces the release key. It holds the Base64 of the whole key file, while the
    // parser on the right takes the file's text.
    setenv("MOLARIX_TEST_UPDATE_PUBKEY", base64::encode(fixture("key.pub")).c_str(), 1);
    EXPECT_EQ(updates::obtain(context(), "https://crm.test")->key.key, minisign::parse_public_key(fixture("key.pub"))->key);
    // A key that is set but unusable is an error: obtain does not quietly go back to the usual
    // key.
    setenv("MOLARIX_TEST_UPDATE_PUBKEY", "bm90IGEga2V5", 1);
    EXPECT_EQ(updates::obtain(context(), "https://crm.test").error(), "the release key is not valid");
    // The environment belongs to the process, so the replacement is removed before other tests can
    // meet it.
    unsetenv("MOLARIX_TEST_UPDATE_PUBKEY");
}

class UpdaterAgainstFeed : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this the client would have no reason to accept the fake server's certificate,
        // and the requests would fail before reaching a reply.
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        service.feed_url = crm.origin() + "/desktop/updates/latest.json";
        // This key goes with the signatures in the fixture folder. Tests that sign their own
        // artifacts put the Signer's key in its place.
        service.key = *minisign::parse_public_key(fixture("key.pub"));
        service.current = "0.7.3";
        // Fixed instead of detected, because the feeds, signatures and error texts below name this
        // platform.
        service.platform = "linux-x86_64";
        service.executable = dir / "molarix";
        fs::create_directories(dir);
        // Mode 0700 differs from the 0755 an installed release gets, so the install test can see
        // that the mode was set.
        ASSERT_TRUE(file_io::replace(service.executable, "old program", 0700));
    }
    void TearDown() override {
        unsetenv("MOLARIX_TEST_CA_FILE");
        fs::remove_all(dir);
    }

    // Describes version 0.7.4 at the fake server. An empty file name gives an unsigned release,
    // and otherwise the fixture is Base64-encoded, as a feed carries it.
    updates::Release release(const std::string& signature_file) {
        return {.version = "0.7.4", .notes = "", .url = crm.origin() + "/molarix-0.7.4",
                .signature = signature_file.empty() ? "" : base64::encode(fixture(signature_file))};
    }

    fakes::FakeCrm crm;
    fs::path dir = fs::temp_directory_path() / ("molarix-updates-" + std::to_string(::getpid()));
    updates::Service service;
};

TEST_F(UpdaterAgainstFeed, CheckOffersOnlyAStrictlyNewerWellFormedRelease) {
    // The shared end of most feeds below. It leaves the outer object open, so each case adds the
    // closing brace.
    const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://h/a","signature":"c2ln"}})";
    struct Case {
        fakes::Reply reply;
        // Three outcomes are told apart: an error when the feed cannot be used, an empty optional
        // when it offers nothing newer, and otherwise the version. With 0.7.3 running, 0.7.4 is
        // offered, while 0.7.3 and 0.7.2 both give the empty optional. A newer version without an
        // entry for this platform is an error, not "nothing new".
        std::expected<std::optional<std::string>, std::string> version;  // the offered version
    } cases[] = {
        {{200, R"({"version":"0.7.4","notes":"Исправления",)" + entry + "}"}, "0.7.4"},
        {{200, R"({"version":"0.7.3",)" + entry + "}"}, std::nullopt},
        {{200, R"({"version":"0.7.2",)" + entry + "}"}, std::nullopt},
        {{200, R"({"version":"0.8.0","platforms":{"linux-aarch64":{"url":"https://h/a"}}})"},
         std::unexpected("the release feed has no release for linux-x86_64")},
        {{200, R"({"version":"0.8.0","version":"0.9.0",)" + entry + "}"}, std::unexpected("the release feed is not valid")},
        {{200, R"({"version":0.8,)" + entry + "}"}, std::unexpected("the release feed is not valid")},
        {{200, R"({"version":"latest",)" + entry + "}"}, std::unexpected("the release feed names an invalid version")},
        {{404, "not here"}, std::unexpected("the release feed answered 404")},
    };
    for (const auto& c : cases) {
        crm.script(c.reply);
        const auto found = updates::check(service);
        // The two results are compared a layer at a time, so each dereference below is reached
        // only when both sides hold something.
        ASSERT_EQ(found.has_value(), c.version.has_value()) << c.reply.body;
        if (!found) {
            EXPECT_EQ(found.error(), c.version.error());
        } else {
            ASSERT_EQ(found->has_value(), c.version->has_value()) << c.reply.body;
            if (*found) {
                EXPECT_EQ((*found)->version, **c.version);
            }
        }
    }
    // An empty body is no valid feed, so the check fails although the status is 200.
    const auto first = updates::check(service);  // the fallback answer: an empty 200
    EXPECT_FALSE(first);
    // The first request stands for the others, as each check in the loop asks for the same feed.
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/desktop/updates/latest.json");
    EXPECT_EQ(got.header("User-Agent"), "MolarixDesktop-Updater/0.7.3");
}

TEST_F(UpdaterAgainstFeed, AFullSizeFeedIsReadQuicklyAndADeepOneRefused) {
    // Ends inside the open "padding" array, so any number of elements can follow before "]}"
    // closes it. The entry has no signature, and check offers it all the same; a signature is
    // demanded when installing.
    const std::string head = R"({"version":"0.7.4","platforms":{"linux-x86_64":{"url":"https://h/a"}},"padding":[)";
    std::string feed = head;
    while (feed.size() < (1u << 20) - 10) feed += "{},";
    // The loop stops at 1048566 bytes or up to two more, so with these four the feed stays just
    // under 1 MiB.
    feed += "{}]}";
    crm.script({200, feed});
    const auto start = std::chrono::steady_clock::now();
    const auto found = updates::check(service);
    // Linear: well under the quadratic reader's minute and a half, with room for the sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(found && *found) << (found ? "" : found.error());
    EXPECT_EQ((*found)->version, "0.7.4");

    // The brackets are balanced, so depth alone is what gets this refused. A reader that calls
    // itself for each level could run out of stack on 100,000 of them.
    crm.script({200, head + std::string(100'000, '[') + std::string(100'000, ']') + "]}"});
    EXPECT_EQ(updates::check(service), std::unexpected(std::string("the release feed is not valid")));
}

TEST_F(UpdaterAgainstFeed, InstallsAVerifiedReleaseOverTheExecutable) {
    const Signer signer(dir / "signer");
    service.key = signer.key();
    // The test's own first bytes serve as the release, so the machine running this must be x86-64
    // to match the platform in the fixture.
    const std::string program = own_program_head();
    crm.script({200, program});
    auto r = release("");
    // The tokens stand in another order than in the next test, with an unknown "build" among them:
    // they are found by name, not by place.
    r.signature = signer.sign(program, "timestamp:1766100000 platform:linux-x86_64 build:7 version:0.7.4");
    ASSERT_TRUE(updates::download_and_install(service, r));
    EXPECT_EQ(*file_io::read(service.executable), program);
    struct stat st {};
    ASSERT_EQ(::stat(service.executable.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type. The new file is 0755
    // although the old one was 0700.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(crm.received().at(0).path, "/molarix-0.7.4");
}

TEST_F(UpdaterAgainstFeed, RefusesAReleaseForAnotherPlatform) {
    const Signer signer(dir / "signer");
    service.key = signer.key();
    const std::string ours = own_program_head();
    std::string other_machine = ours;
    // The machine field takes bytes 18 and 19. For x86-64 the low byte is 0x3E, and flipping this
    // bit makes it 0x7E, another machine in an otherwise unchanged header.
    other_machine[18] ^= 0x40;  // the ELF header's machine
    std::string library_object = ours;
    library_object[16] = 1;  // a relocatable object, whichever the byte order
    library_object[17] = 1;
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end.
    const std::string mach_o = std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8) + ours.substr(8);
    const std::string for_us = "timestamp:1766100000 version:0.7.4 platform:linux-x86_64";
    // Two barriers are tried in turn. First the signed comment must name this platform as a whole
    // token, so "linux-x86_64-musl" does not pass for "linux-x86_64". Then the downloaded bytes
    // must themselves be a program for it, even when the signature says so. The header cut to 19
    // bytes ends in the middle of the machine field.
    struct Case {
        const char* what;
        std::string served;
        std::string signature;
        std::string error;
    } cases[] = {
        {"another platform's signed program", mach_o,
         signer.sign(mach_o, "timestamp:1766100000 version:0.7.4 platform:macos-aarch64"),
         "the release signature is not for linux-x86_64"},
        {"no platform named", ours, signer.sign(ours, "timestamp:1766100000 version:0.7.4"),
         "the release signature is not for linux-x86_64"},
        {"a platform token that only begins alike", ours,
         signer.sign(ours, "version:0.7.4 platform:linux-x86_64-musl"), "the release signature is not for linux-x86_64"},
        {"another machine's program signed for ours", other_machine, signer.sign(other_machine, for_us),
         "the release is not a program for linux-x86_64"},
        {"another format signed for ours", mach_o, signer.sign(mach_o, for_us),
         "the release is not a program for linux-x86_64"},
        {"an object file", library_object, signer.sign(library_object, for_us),
         "the release is not a program for linux-x86_64"},
        {"a script", "#!/bin/sh\nexit 0\n", signer.sign("#!/bin/sh\nexit 0\n", for_us),
         "the release is not a program for linux-x86_64"},
        {"a header cut short", ours.substr(0, 19), signer.sign(ours.substr(0, 19), for_us),
         "the release is not a program for linux-x86_64"},
    };
    for (const auto& c : cases) {
        const bool downloaded = !c.error.starts_with("the release signature");  // refused before the download
        // A reply is queued only when a download will take it. One left over would be served to
        // the next case.
        if (downloaded) crm.script({200, c.served});
        auto r = release("");
        r.signature = c.signature;
        const auto installed = updates::download_and_install(service, r);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), c.error) << c.what;
        EXPECT_EQ(*file_io::read(service.executable), "old program") << c.what;
        // The two entries are the program and the signer's folder, so a temporary file left behind
        // would make three.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << c.what;  // and signer/
    }
    // Eight cases, less the three refused on the signature's comment alone.
    EXPECT_EQ(crm.received().size(), 5u);
}

TEST_F(UpdaterAgainstFeed, RefusesAnythingUnverifiedAndLeavesTheExecutable) {
    std::string tampered = fixture("artifact");
    // Changes the last byte and keeps the length, so the signature has to catch it, not a size
    // check.
    tampered.back() = '!';
    // An empty reply marks a refusal that comes before any request. The version in the signed
    // comment is compared with the one on offer, so the signature of an older release does not
    // serve for 0.7.4. A wrong key, by contrast, is reported only after the download. The two
    // releases built in place start from a good one and spoil a single field.
    struct Case {
        const char* what;
        updates::Release release;
        std::optional<fakes::Reply> reply;
        std::string error;
    } cases[] = {
        {"tampered", release("artifact.minisig"), fakes::Reply(200, tampered), "the release signature does not match"},
        {"truncated", release("artifact.minisig"), fakes::Reply(200, fixture("artifact").substr(0, 10)),
         "the release signature does not match"},
        {"unsigned", release(""), std::nullopt, "the release is not signed"},
        {"older release replayed", release("artifact.old.minisig"), std::nullopt,
         "the release signature is not for version 0.7.4"},
        {"other key", release("artifact.otherkey.minisig"), fakes::Reply(200, fixture("artifact")),
         "the release is signed with another key"},
        {"legacy form", release("artifact.legacy.minisig"), std::nullopt,
         "the release signature cannot be read: the signature is in the legacy form; only prehashed signatures are "
         "accepted"},
        {"signed for another platform", release("artifact.otherplatform.minisig"), std::nullopt,
         "the release signature is not for linux-x86_64"},
        {"garbled signature", [&] { auto r = release("artifact.minisig"); r.signature = "@@"; return r; }(), std::nullopt,
         "the release signature cannot be read"},
        {"plain http", [&] { auto r = release("artifact.minisig"); r.url = "http://127.0.0.1/a"; return r; }(),
         std::nullopt, "the release address must be https"},
        {"download refused", release("artifact.minisig"), fakes::Reply(403, "no"), "the release download answered 403"},
    };
    for (const auto& c : cases) {
        if (c.reply) crm.script(*c.reply);
        const auto installed = updates::download_and_install(service, c.release);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), c.error) << c.what;
        EXPECT_EQ(*file_io::read(service.executable), "old program") << c.what;
    }
    // These are the tampered, truncated, other-key and 403 cases.
    EXPECT_EQ(crm.received().size(), 4u);  // only the cases that got as far as downloading

    // The limit is lowered to 1 MiB so that one byte over it is cheap to serve. The message states
    // the limit in force.
    service.max_artifact = 1u << 20;
    crm.script({200, std::string((1u << 20) + 1, 'x')});
    EXPECT_EQ(updates::download_and_install(service, release("artifact.minisig")).error(), "the release is larger than 1 MiB");
    EXPECT_EQ(*file_io::read(service.executable), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary file left
}

}  // namespace
}  // namespace molarix
