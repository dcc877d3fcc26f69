/*
 * Drives the window, tray and notification functions against a fake shell that records what it was
 * asked to do, then checks the network probe and origin parsing on their own. The fixture clears
 * the recorder and sends the data directory to an empty temporary folder before each test. A test
 * then acts on an AppState through the library and reads the outcome back from three places: the
 * recorder, the state's flags and the saved settings file. The network tests skip the fixture and
 * use real loopback sockets.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_shell.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "platform/net.h"

namespace molarix {
namespace {

// Built on first use and kept for the whole process, so each test's AppState starts from the same
// context. The tests take it for granted that the embedded configuration and pages yield one.
const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

class Windows : public testing::Test {
protected:
    void SetUp() override {
        // The recorder outlives a single test, and the exact counts below, such as one event or
        // one window, hold only from a cleared one.
        fake_shell::reset();
        // The process id keeps test processes that run at the same time apart; tests within one
        // process share the path, hence the removal before use.
        dir_ = std::filesystem::temp_directory_path() / ("molarix-windows-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        // The state member is constructed before SetUp runs, so only lookups of the data directory
        // made after this point see the new value.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the raw bytes, and an empty string when nothing was saved, so a missing file shows
    // up as a failed comparison.
    std::string settings_text() {
        std::ifstream in(molarix_data_dir() / "settings.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
    AppState state{context(), "https://crm.molarix.example"};
};

TEST_F(Windows, MainWindowRecord) {
    for (const bool mobile : {false, true}) {
        const auto w = main_window_spec("https://crm.molarix.example", mobile);
        EXPECT_EQ(w.label, "main");
        EXPECT_EQ(w.page, "https://crm.molarix.example");
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(w.inner, mobile ? (shell::Size{414, 896}) : (shell::Size{1440, 900}));
        EXPECT_EQ(w.min, (shell::Size{360, 600}));
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(w.centered);
        EXPECT_FALSE(w.file_drop);
        EXPECT_EQ(w.init_script, main_page_script());
    }
}

TEST_F(Windows, MobileModeResizesCentresEvenHiddenAndSaves) {
    ASSERT_TRUE(create_main_window(state, false));
    toggle_mobile_mode(state);
    auto& main = fake_shell::recorder().windows.at("main");
    EXPECT_EQ(main.size, (shell::Size{414, 896}));
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(main.centered, 2);  // once at creation, once after the resize
    // Comparing the whole text also pins the key order, the two-space indent and the absence of a
    // final newline.
    EXPECT_EQ(settings_text(), "{\n  \"notifications_enabled\": true,\n  \"mobile_mode\": true\n}");
    // A second call has to undo the first, which shows that the function flips the flag and does
    // not merely set it.
    toggle_mobile_mode(state);
    EXPECT_EQ(fake_shell::recorder().windows.at("main").size, (shell::Size{1440, 900}));
    EXPECT_FALSE(state.desktop.mobile_mode.load());
}

TEST_F(Windows, NotificationsSwitchTellsEveryWindowWithABareBoolean) {
    // Set directly, without saving, so that the file checked below proves a notifications change
    // writes the other setting along with its own.
    state.desktop.mobile_mode.store(true);
    sync_notifications_state(state);
    const auto& events = fake_shell::recorder().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].event, "notifications-changed");
    EXPECT_EQ(events[0].payload, shell::Json(false));
    EXPECT_EQ(settings_text(), "{\n  \"notifications_enabled\": false,\n  \"mobile_mode\": true\n}");
}

TEST_F(Windows, BridgeWindowOpensOnceAndTheTrayFollowsIt) {
    ASSERT_TRUE(build_tray(state));
    // Looks the item up again on each call, because a tray rebuild may replace the menu.
    const auto bridge_text = [] { return fake_shell::recorder().tray_menu.at(0).text; };
    EXPECT_EQ(bridge_text(), "⚪ Molarix - Bridge");
    open_bridge_window(state);
    EXPECT_TRUE(state.desktop.bridge_running.load());
    EXPECT_EQ(bridge_text(), "🟢 Molarix - Bridge");
    // Stands for the user minimizing the window: the second open must restore and focus it, not
    // create another.
    fake_shell::recorder().windows.at("bridge").minimized = true;
    open_bridge_window(state);
    EXPECT_EQ(fake_shell::recorder().windows.size(), 1u);
    EXPECT_FALSE(fake_shell::recorder().windows.at("bridge").minimized);
    EXPECT_TRUE(fake_shell::recorder().windows.at("bridge").focused);
    const auto& spec = fake_shell::recorder().windows.at("bridge").spec;
    EXPECT_EQ(spec.page, "bridge.html");
    EXPECT_EQ(spec.title, "Molarix - Bridge");
    EXPECT_EQ(spec.inner, (shell::Size{1280, 800}));
    EXPECT_EQ(spec.min, (shell::Size{960, 640}));
}

TEST_F(Windows, FailedBridgeWindowChangesNothing) {
    ASSERT_TRUE(build_tray(state));
    // Counted after the first build, so that only a rebuild caused by the failed open could change
    // it.
    const int builds = fake_shell::recorder().tray_builds;
    fake_shell::recorder().fail_create = true;
    open_bridge_window(state);
    EXPECT_FALSE(state.desktop.bridge_running.load());
    EXPECT_EQ(fake_shell::recorder().tray_builds, builds);
}

// Leaves the port at zero so the kernel picks a free one, which getsockname then reads back. The
// caller owns the returned descriptor.
int listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(NetworkOnline, ListenerClosedPortAndSilentAddress) {
    int port = 0;
    const int fd = listener(port);
    EXPECT_TRUE(net::tcp_reachable("127.0.0.1", static_cast<std::uint16_t>(port), ONLINE_CONNECT_TIMEOUT));
    ::close(fd);
    EXPECT_FALSE(net::tcp_reachable("127.0.0.1", static_cast<std::uint16_t>(port), ONLINE_CONNECT_TIMEOUT));
    // The .invalid domain is reserved and does not resolve, so a failed name lookup must count as
    // offline too.
    EXPECT_FALSE(check_network_online("https://no-such-host.invalid"));

    // A listener whose backlog is full never completes the handshake: the attempt runs out its
    // time instead of hanging.
    int busy_port = 0;
    const int busy = listener(busy_port);
    ::listen(busy, 0);
    // Nothing accepts on this socket, so these connections occupy the queue and must stay open
    // until the probe has been timed. They are non-blocking because those that find no room would
    // otherwise stall the test here.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(busy_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool reached = net::tcp_reachable("127.0.0.1", static_cast<std::uint16_t>(busy_port), ONLINE_CONNECT_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reached);
    // The lower bound tells a timeout from a quick refusal, which would return within a few
    // milliseconds; the upper bound shows that the attempt is cut off.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LE(took, std::chrono::milliseconds(2500));
    for (int c : fillers) ::close(c);
    ::close(busy);
}

TEST(OriginHost, Forms) {
    EXPECT_EQ(net::origin_host("https://crm.molarix.example"), "crm.molarix.example");
    EXPECT_EQ(net::origin_host("https://127.0.0.1:8443"), "127.0.0.1");
    // The brackets around an IPv6 address are dropped along with the port and the path.
    EXPECT_EQ(net::origin_host("https://[::1]:8443/x"), "::1");
    EXPECT_EQ(net::origin_host("crm.molarix.example"), std::nullopt);
}

}  // namespace
}  // namespace molarix
