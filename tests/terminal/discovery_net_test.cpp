// Discovery and re-finding against fake terminals in a network namespace of this test's own
// (tests/support/netns_run.sh, with 192.168.50.77 as a second terminal address).

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "fake_sadp.h"
#include "fake_terminal.h"
#include "fixture.h"
#include "terminal/connect.h"
#include "terminal/discovery.h"

namespace molarix::terminal {
namespace {

using fakes::FakeSadp;
using fakes::FakeTerminal;
using fakes::FakeTerminalOptions;

// Handed to discover() as the hint, and the same address the fake discovery responder is given.
const net::Ipv4 SAVED = *net::parse_ipv4("192.168.50.2");

// Uses the standard ports because the saved settings hold an address and a scheme, and the
// resulting base URL shows no port. Two of these cannot listen on one address at the same time.
FakeTerminalOptions at(const std::string& address, const std::string& serial) {
    FakeTerminalOptions o;
    o.address = address;
    o.http_port = 80;
    o.https_port = 443;
    o.serial = serial;
    return o;
}

TEST(Discovery, ThreeProbesRepliesFilteredOneDevicePerAddressAndMac) {
    FakeSadp sadp("192.168.50.2");
    sadp.set_replies({
        FakeSadp::probe_match("192.168.50.2", "AT300F0001", "A4:D5:C2:01:02:03", "8080", "TRUE"),
        FakeSadp::probe_match("192.168.50.9", "AT300F0001", "a4d5c2010203"),  // the same device again
        FakeSadp::probe_match("203.0.113.5", "S1", "00:00:00:00:00:01"),
        FakeSadp::probe_match("172.32.0.5", "S2", "00:00:00:00:00:02"),
        FakeSadp::probe_match("0.0.0.0", "S3", "00:00:00:00:00:03"),
        FakeSadp::probe_match(" 172.31.255.1 ", "S4", "00:00:00:00:00:04", "99999", ""),
        FakeSadp::probe_match("169.254.10.20", "S5", "00:00:00:00:00:05", "x", "false"),
        "<Hello><IPv4Address>192.168.50.30</IPv4Address></Hello>",
    });
    const auto started = std::chrono::steady_clock::now();
    const auto found = discover(SAVED);
    const auto took = std::chrono::steady_clock::now() - started;
    // The call must run for its full three seconds and end less than half a second later.
    EXPECT_GE(took, std::chrono::milliseconds(3000));
    EXPECT_LT(took, std::chrono::milliseconds(3500));

    ASSERT_EQ(found.size(), 3u);
    // Comparing the dumped text also fixes the key order. The port arrives as text and leaves as a
    // number, TRUE in capitals counts as true, and the MAC keeps the spelling of the first reply.
    EXPECT_EQ(to_json(found[0]).dump(),
              R"({"ip":"192.168.50.2","model":"AT-300F","serial":"AT300F0001","mac":"A4:D5:C2:01:02:03",)"
              R"("firmware":"V3.2.30build 230101","activated":true,"http_port":8080})");
    EXPECT_EQ(found[1].ip, "172.31.255.1");
    // 99999 exceeds the largest port, 65535, so the default is used; an empty activation field
    // reads as not activated.
    EXPECT_EQ(found[1].http_port, 80);
    EXPECT_FALSE(found[1].activated);
    EXPECT_EQ(found[2].ip, "169.254.10.20");
    // A port that is not a number falls back to 80 as well.
    EXPECT_EQ(found[2].http_port, 80);

    const auto probes = sadp.probes();
    ASSERT_EQ(probes.size(), 3u);
    // Matched against the whole message, so extra whitespace or a lowercase UUID would fail.
    const std::regex form(R"(<\?xml version="1\.0" encoding="utf-8"\?><Probe><Uuid>([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-)"
                          R"([0-9A-F]{4}-[0-9A-F]{12})</Uuid><Types>inquiry</Types></Probe>)");
    std::set<std::string> ids;
    for (const auto& p : probes) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(p, m, form)) << p;
        ids.insert(m[1]);
    }
    // Each probe needs a fresh UUID; the set would shrink if one were reused.
    EXPECT_EQ(ids.size(), 3u);
}

TEST(Discovery, OutgoingInterfaceFollowsTheHint) {
    // The target here is an address of this namespace itself, so the source address chosen toward
    // it is the same one.
    EXPECT_EQ(local_ipv4_toward(*net::parse_ipv4("192.168.50.1")), net::parse_ipv4("192.168.50.1"));
    EXPECT_EQ(local_ipv4_toward(*net::parse_ipv4("10.99.0.5")), std::nullopt);  // no route in this namespace
}

// Starts each test from a filled-in pairing held only in memory; nothing is on disk until a test
// or connect() saves it.
class Refind : public testing::WithState {
protected:
    void SetUp() override {
        // Must run first: it resets the fake shell and points the state at the scratch folder.
        WithState::SetUp();
        settings.serial = "AT300F20230101V0102AB1234567";
        settings.mac = "a4:d5:c2:01:02:03";
        settings.ip = "192.168.50.2";
        settings.scheme = "http";
    }
    // connect() updates this object in place, so tests look at it after the call as well as at the
    // saved file.
    TerminalSettings settings;
    const std::string password = "Admin12345";
};

// The saved address answers with a foreign serial, which starts the search. The first reply names
// that same address and is passed over; the second has no serial and is recognised by its MAC
// alone, though written with dashes instead of colons.
TEST_F(Refind, AnotherTerminalAtTheSavedAddressSendsTheSearchToTheNewOne) {
    FakeTerminal other(at("192.168.50.2", "OTHER0000000001"));
    FakeTerminal moved(at("192.168.50.77", settings.serial));
    FakeSadp sadp("192.168.50.2");
    sadp.set_replies({FakeSadp::probe_match("192.168.50.2", settings.serial, ""),  // skipped: already tried
                      FakeSadp::probe_match("192.168.50.77", "", "A4-D5-C2-01-02-03")});
    auto isapi = connect(state, settings, password);
    ASSERT_TRUE(isapi) << isapi.error().text();
    EXPECT_EQ(isapi->base_url(), "http://192.168.50.77");
    // An opening takes two requests: one that draws the digest challenge and one that answers it.
    // More would mean the wrong terminal was tried again.
    EXPECT_EQ(other.received().size(), 2u);  // one opening only

    const auto saved = load_settings(state);
    EXPECT_EQ(saved.ip, "192.168.50.77");
    EXPECT_EQ(saved.sadp_mac, "A4-D5-C2-01-02-03");
    EXPECT_EQ(saved.scheme, "http");
    // The file and the caller's copy must agree after a move.
    EXPECT_EQ(saved, settings);
}

TEST_F(Refind, SavedAddressRefusingThePasswordIsNotSearched) {
    FakeTerminal terminal(at("192.168.50.2", settings.serial));
    FakeSadp sadp("192.168.50.2");
    EXPECT_EQ(connect(state, settings, "wrong").error(), IsapiError::auth());
    // A refused password is a final answer: searching would not help, so no probe goes out and
    // nothing is saved.
    EXPECT_TRUE(sadp.probes().empty());
    EXPECT_FALSE(std::filesystem::exists(settings_file(state)));
}

TEST_F(Refind, ReachedAtTheSavedAddressChangesOnlyTheSchemeInMemory) {
    // Dropping the first three characters and padding with spaces shows that the serials are
    // compared trimmed and that the tail of the saved serial is accepted.
    FakeTerminal terminal(at("192.168.50.2", "  " + settings.serial.substr(3) + " "));  // a short form
    // With no scheme saved, connect() has to choose one, and it settles on https.
    settings.scheme = "";
    auto isapi = connect(state, settings, password);
    ASSERT_TRUE(isapi);
    EXPECT_EQ(settings.scheme, "https");
    EXPECT_EQ(settings.tls_pin, terminal.key_pin());  // first https contact: pinned
    EXPECT_FALSE(std::filesystem::exists(settings_file(state)));
}

TEST_F(Refind, NoLanAddressSearchesAndTheFirstCandidateDecides) {
    FakeTerminal moved(at("192.168.50.77", settings.serial));
    FakeSadp sadp("192.168.50.2");
    // 10.99.0.5 has no route here: the first candidate fails at once, and the later one that
    // would answer is not tried.
    sadp.set_replies({FakeSadp::probe_match("10.99.0.5", settings.serial, ""),
                      FakeSadp::probe_match("192.168.50.77", settings.serial, "")});
    // A public address and an empty one are both unusable as a saved LAN address, so each goes
    // straight to discovery.
    for (const char* saved : {"8.8.8.8", ""}) {
        settings.ip = saved;
        EXPECT_EQ(connect(state, settings, password).error(), IsapiError::unreachable()) << saved;
    }
    EXPECT_TRUE(moved.received().empty());
    // Two connection attempts with three probes each.
    EXPECT_EQ(sadp.probes().size(), 6u);
}

TEST_F(Refind, ChangedCertificateIsToldWhenTheTerminalIsNowhereElse) {
    std::string pin;
    {
        // The inner scope frees the address and ports before the replacement starts there, and
        // leaves only the old key's pin.
        FakeTerminal first(at("192.168.50.2", settings.serial));
        pin = first.key_pin();
    }
    FakeTerminal replaced(at("192.168.50.2", settings.serial));
    FakeSadp sadp("192.168.50.2");
    // Discovery offers only the address already tried, so the certificate error from that first
    // try is what the caller gets.
    sadp.set_replies({FakeSadp::probe_match("192.168.50.2", settings.serial, "")});
    settings.scheme = "https";
    settings.tls_pin = pin;
    const auto isapi = connect(state, settings, password);
    ASSERT_FALSE(isapi);
    EXPECT_EQ(isapi.error().kind, IsapiError::Kind::CertChanged);
    EXPECT_TRUE(replaced.received().empty());  // nothing sent, not even over http
    EXPECT_EQ(login_problem(isapi.error()), std::string("Не удалось связаться с терминалом: ") + CERT_CHANGED_TEXT);
}

// Goes through the conditions in the order open_saved() reports them: no saved pairing, no
// password, a refused password, then success. Each step adds just what the previous error asked
// for.
TEST_F(Refind, OpenSavedNeedsAPairingAndAPassword) {
    EXPECT_EQ(open_saved(state).error(), "Сначала подключите терминал");
    ASSERT_TRUE(save_settings(state, settings));
    EXPECT_EQ(open_saved(state).error(), "Введите пароль admin терминала");
    seal(Secret::AdminPassword, "wrong");
    FakeTerminal terminal(at("192.168.50.2", settings.serial));
    EXPECT_EQ(open_saved(state).error(),
              "Терминал не принял пароль admin. Проверьте пароль: после нескольких ошибок терминал временно блокирует вход");
    // Sealing again replaces the wrong password; the pairing on disk stays as saved.
    seal(Secret::AdminPassword, password);
    const auto session = open_saved(state);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->isapi.scheme(), "http");
    EXPECT_EQ(session->settings.serial, settings.serial);
}

}  // namespace
}  // namespace molarix::terminal
