/*
 * Checks what becomes of the result of an update check: whether it is remembered, put in the tray,
 * shown in a window or ignored. Results are made by hand and given to note_update_check together
 * with a chosen time, so four hours can pass without waiting. What happens depends on
 * pending_update and update_dismissed_at in the fixture's state. The window opens on another
 * thread, so tests poll for what should appear and wait a fixed while before checking that
 * something did not.
 */
#include "lib/updater.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "lib/commands.h"
#include "lib/tray.h"

namespace molarix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// Wraps the release the way a successful check does: an expected holding a filled optional. The
// address and signature only complete the record, as no test here downloads it.
UpdateCheck offer(const std::string& version, const std::string& notes = "") {
    return std::optional(updates::Release{.version = version, .notes = notes, .url = "https://h/a", .signature = "s"});
}

bool toast_open() { return shell::window_exists("update_toast"); }

// The window opens from a short thread of its own.
bool toast_opens() {
    // Waits at most 200 times 5 ms, about a second, and stops as soon as the window is there.
    for (int i = 0; i < 200 && !toast_open(); ++i) std::this_thread::sleep_for(5ms);
    return toast_open();
}

std::optional<std::string> tray_update_item() {
    auto& r = fake_shell::recorder();
    // The menu may be rebuilt from another thread while a test polls it, so it is read under the
    // recorder's mutex.
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.tray_menu)
        if (e.id == "install_update") return e.text;
    return std::nullopt;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_shell::reset();
        ASSERT_TRUE(build_tray(state));
    }

    // Gives a window that should not open the time to open by mistake, since there is no event to
    // wait for when nothing happens.
    void settle() { std::this_thread::sleep_for(50ms); }
    // Sets the time directly, so a dismissal can be placed in the past without going through
    // dismiss_update.
    void dismissed_at(Clock::time_point at) { state.desktop.update_dismissed_at.value = at; }

    AppState state{context(), "https://crm.test"};
    // Taken once for each test. Ages counted back from it are exact, which the one-second limit
    // case needs.
    Clock::time_point t0 = Clock::now();
};

TEST_F(UpdateCheckTest, ANewVersionIsRememberedPutInTheTrayAndShown) {
    note_update_check(state, offer("0.7.4"), t0);
    ASSERT_TRUE(toast_opens());
    const auto info = get_update_info(state);
    ASSERT_TRUE(info);
    EXPECT_EQ(to_json(*info).dump(), R"({"version":"0.7.4","current":"0.7.3","notes":""})");
    // The tray is polled by itself, because the window being open does not mean the menu has been
    // rebuilt yet.
    for (int i = 0; i < 100 && !tray_update_item(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tray_update_item(), "⬇ Доступно обновление v0.7.4");
    const auto spec = fake_shell::recorder().windows.at("update_toast").spec;
    EXPECT_EQ(spec.title, "Molarix — Доступно обновление");
    EXPECT_EQ(spec.inner, (shell::Size{460, 300}));
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_FALSE(spec.resizable);
}

TEST_F(UpdateCheckTest, FailuresAndNothingNewLeaveEverythingAsItWas) {
    note_update_check(state, std::unexpected(std::string("the release feed answered 500")), t0);
    // An empty optional is a check that worked and found nothing newer, unlike the error above.
    // Both must leave the state alone.
    note_update_check(state, std::optional<updates::Release>{}, t0);
    settle();
    EXPECT_FALSE(get_update_info(state));
    EXPECT_FALSE(toast_open());
    EXPECT_FALSE(tray_update_item());
}

TEST_F(UpdateCheckTest, TheSameVersionComesBackOnlyFourHoursAfterADismissal) {
    // Four hours are 14400 s, and the limit itself counts as passed: at 14399 s nothing opens, at
    // 14400 s the window does. Opening it again clears the stored dismissal. Without a dismissal
    // the same version is not shown a second time, and a window that is still open gets no second
    // one and keeps the dismissal.
    struct Case {
        const char* what;
        std::optional<Clock::duration> dismissed_ago;
        bool window_open;
        bool opens;
        bool dismissal_stays;
    } cases[] = {
        {"never dismissed", std::nullopt, false, false, false},
        {"dismissed 14399 s ago", 14'399s, false, false, true},
        {"dismissed 14400 s ago", 14'400s, false, true, false},
        {"dismissed long ago, window still open", 50'000s, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_shell::reset();
        // fake_shell::reset does not touch the state, so the pending version and the dismissal are
        // set afresh for each case.
        state.desktop.pending_update.value = UpdateInfo{"0.7.4", "0.7.3", ""};
        state.desktop.update_dismissed_at.value.reset();
        if (c.dismissed_ago) dismissed_at(t0 - *c.dismissed_ago);
        if (c.window_open) {
            ASSERT_TRUE(shell::create_window(update_toast_spec()));
        }
        const auto windows_before = fake_shell::recorder().windows.size();

        note_update_check(state, offer("0.7.4", "other notes"), t0);
        if (c.opens) {
            ASSERT_TRUE(toast_opens());
        }
        settle();
        // Counting windows, instead of asking for the toast, also covers the case where it was
        // open from the start.
        EXPECT_EQ(fake_shell::recorder().windows.size(), windows_before + (c.opens ? 1 : 0));
        EXPECT_EQ(state.desktop.update_dismissed_at.value.has_value(), c.dismissal_stays);
        EXPECT_EQ(get_update_info(state)->notes, "");  // the pending record is kept as it was
        EXPECT_FALSE(tray_update_item());
    }
}

TEST_F(UpdateCheckTest, AnotherVersionReplacesThePendingOneEvenRightAfterADismissal) {
    state.desktop.pending_update.value = UpdateInfo{"0.7.4", "0.7.3", ""};
    // Only a second has passed, which would hold back 0.7.4. The wait belongs to the version that
    // was dismissed, so 0.7.5 is shown at once.
    dismissed_at(t0 - 1s);
    note_update_check(state, offer("0.7.5", "Новое"), t0);
    ASSERT_TRUE(toast_opens());
    EXPECT_EQ(get_update_info(state)->version, "0.7.5");
    EXPECT_EQ(get_update_info(state)->notes, "Новое");
    for (int i = 0; i < 100 && !tray_update_item(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tray_update_item(), "⬇ Доступно обновление v0.7.5");
}

TEST_F(UpdateCheckTest, DismissStoresTheTimeAndClosesTheWindow) {
    open_update_toast(state);
    ASSERT_TRUE(toast_open());
    open_update_toast(state);  // a second time only brings it forward
    EXPECT_TRUE(fake_shell::recorder().windows.at("update_toast").focused);
    dismiss_update(state, t0);
    // The stored time is the one passed in, not a fresh reading of the clock.
    EXPECT_EQ(state.desktop.update_dismissed_at.value, t0);
    EXPECT_FALSE(toast_open());
}

TEST_F(UpdateCheckTest, CommandsServeOnlyTheUpdateWindow) {
    const auto& table = command_table();
    for (const char* name : {"get_update_info", "dismiss_update", "download_install_update"}) {
        const auto it = std::ranges::find(table, std::string(name), &Command::name);
        ASSERT_NE(it, table.end()) << name;
        // The caller's window label decides: the main window is refused for each of the three
        // commands.
        EXPECT_EQ(it->call(state, {"main", "https://crm.test/"}, {}).error(), "Forbidden caller 'main'");
    }
    const auto get = std::ranges::find(table, std::string("get_update_info"), &Command::name);
    // The right caller with nothing pending gets a JSON null, not an error.
    EXPECT_EQ(get->call(state, {"update_toast", ""}, {}).value(), nullptr);
}

}  // namespace
}  // namespace molarix
