#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fake_shell.h"
#include "lib/tray.h"
#include "lib/windows.h"

namespace molarix {
namespace {

using Kind = shell::MenuEntry::Kind;

const AppContext& context() {
    // Built once, on the first call, and kept until the process ends. The dereference needs the
    // embedded configuration and pages to make a valid context.
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// Flattens the menu so that one comparison covers order, ids, marks and texts. A ticked entry
// reads "mobile[x] ..." and an unticked one "mobile[ ] ...", while a separator becomes "---".
std::vector<std::string> texts(const std::vector<shell::MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
        if (e.kind == Kind::Separator) out.push_back("---");
        else if (e.kind == Kind::Check) out.push_back(e.id + (e.checked ? "[x] " : "[ ] ") + e.text);
        else out.push_back(e.id + ": " + e.text);
    }
    return out;
}

TEST(TrayMenu, EntriesFollowTheDesktopState) {
    struct Case {
        bool bridge, notifications, mobile;
        std::optional<std::string> version;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> tail_plain = {"---", "quit: Выход"};
    // The second row turns each of the three flags round and adds a version, so an entry wired to
    // the wrong flag shows up. The version in "about" is the running program's and does not change
    // with the update on offer.
    const Case cases[] = {
        {false, true, false, std::nullopt,
         {"bridge: ⚪ Molarix - Bridge", "---", "notifications[x] 🔔 Уведомления вкл/выкл",
          "launch_at_login[ ] Открывать при входе в систему", "website: 🌐 Перейти на сайт", "mobile[ ] 📱 Мобайл режим",
          "---", "clear_cache: 🧹 Очистить кэш...", "restart: 🔄 Перезапустить", "diagnostics: 🛠 Диагностика", "---",
          "developer: Разработчик: Molarix Lab", "about: О программе (v0.7.3)", "---", "quit: Выход"}},
        {true, false, true, "0.8.0",
         {"bridge: 🟢 Molarix - Bridge", "---", "notifications[ ] 🔔 Уведомления вкл/выкл",
          "launch_at_login[ ] Открывать при входе в систему", "website: 🌐 Перейти на сайт", "mobile[x] 📱 Мобайл режим",
          "---", "clear_cache: 🧹 Очистить кэш...", "restart: 🔄 Перезапустить", "diagnostics: 🛠 Диагностика", "---",
          "developer: Разработчик: Molarix Lab", "about: О программе (v0.7.3)", "---",
          "install_update: ⬇ Доступно обновление v0.8.0", "---", "quit: Выход"}},
    };
    for (const Case& c : cases) {
        DesktopState d;
        d.bridge_running = c.bridge;
        d.notifications_enabled = c.notifications;
        d.mobile_mode = c.mobile;
        const auto menu = build_tray_menu(d, c.version);
        EXPECT_EQ(texts(menu), c.expected);
        // An offered update adds two entries, install_update and a separator, which makes 17 out
        // of 15.
        EXPECT_EQ(menu.size(), c.version ? 17u : 15u);
    }
}

TEST(TrayTooltip, Counts) {
    // Nothing unread gives the bare name, without a zero.
    EXPECT_EQ(tray_tooltip(0), "Molarix");
    EXPECT_EQ(tray_tooltip(1), "Molarix — 1 непрочитанных");
    EXPECT_EQ(tray_tooltip(5), "Molarix — 5 непрочитанных");
}

class Tray : public testing::Test {
protected:
    // The data folder is redirected before any action runs, so whatever is stored there stays
    // apart from the user's own settings.
    void SetUp() override {
        fake_shell::reset();
        dir_ = std::filesystem::temp_directory_path() / ("molarix-tray-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        ASSERT_TRUE(create_main_window(state, false));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    // The fixture is made anew for each test, so a flag switched in one test does not reach the
    // next.
    AppState state{context(), "https://crm.molarix.example"};
};

TEST_F(Tray, OnlyALeftReleaseTogglesTheMainWindow) {
    using shell::TrayClick;
    // A reference into the recorder, not a copy, so it shows what the handler does to the window
    // later.
    auto& main = [] () -> fake_shell::Window& { return fake_shell::recorder().windows.at("main"); }();
    // One press of the button gives LeftDown and then LeftUp. Acting on both would toggle twice
    // and leave the window as it was.
    for (const TrayClick ignored : {TrayClick::LeftDown, TrayClick::Right, TrayClick::Middle, TrayClick::Double}) {
        tray_click_handler(ignored);
        EXPECT_FALSE(main.visible);
    }
    tray_click_handler(TrayClick::LeftUp);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
    tray_click_handler(TrayClick::LeftUp);
    EXPECT_FALSE(main.visible);
}

TEST_F(Tray, TooltipAndRebuiltMenuFollowTheState) {
    ASSERT_TRUE(build_tray(state));
    EXPECT_EQ(fake_shell::recorder().tray_tooltip, "Molarix");
    update_tray_tooltip(3);
    EXPECT_EQ(fake_shell::recorder().tray_tooltip, "Molarix — 3 непрочитанных");
    {
        // The lock ends with this block, before rebuild_tray reads the same pending update.
        std::lock_guard lock(state.desktop.pending_update.mutex);
        state.desktop.pending_update.value = UpdateInfo{"0.9.1", "0.7.3", ""};
    }
    rebuild_tray(state);
    EXPECT_EQ(fake_shell::recorder().tray_menu.size(), 17u);
    // Index 14 is the update entry: 13 is the separator after "about", and 15 and 16 are the next
    // separator and "quit".
    EXPECT_EQ(fake_shell::recorder().tray_menu.at(14).text, "⬇ Доступно обновление v0.9.1");
}

TEST_F(Tray, MenuActions) {
    auto& r = fake_shell::recorder();
    ASSERT_TRUE(build_tray(state));
    tray_menu_handler(state, "bridge");
    EXPECT_TRUE(r.windows.contains("bridge"));
    tray_menu_handler(state, "notifications");
    EXPECT_FALSE(state.desktop.notifications_enabled.load());
    tray_menu_handler(state, "mobile");
    EXPECT_TRUE(state.desktop.mobile_mode.load());
    tray_menu_handler(state, "website");
    tray_menu_handler(state, "developer");
    // The website and developer entries open one address each.
    EXPECT_EQ(r.opened.size(), 2u);
    tray_menu_handler(state, "about");
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].title, "О программе");
    // The box belongs to no window, so it can be shown while the main window is hidden.
    EXPECT_EQ(r.boxes[0].parent, std::nullopt);
    EXPECT_TRUE(r.boxes[0].text.starts_with("Molarix\n\nВерсия: 0.7.3\nПриложение для Windows / macOS\n\n"));
    tray_menu_handler(state, "diagnostics");
    EXPECT_TRUE(r.windows.contains("password"));
    // Diagnostics is not opened directly: the password window comes first.
    EXPECT_FALSE(r.windows.contains("diagnostics"));
    tray_menu_handler(state, "install_update");
    // The menu entry leads to the update window, where the user still has to decide.
    EXPECT_TRUE(r.windows.contains("update_toast"));
    tray_menu_handler(state, "restart");
    EXPECT_EQ(r.restarts, 1);
    // An id that no entry has must pass quietly, and the handler must still serve "quit" after it.
    tray_menu_handler(state, "no-such-item");
    tray_menu_handler(state, "quit");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Tray, ASwitchThatCannotBeSavedKeepsItsStateAndSaysWhy) {
    auto& r = fake_shell::recorder();
    ASSERT_TRUE(build_tray(state));
    // A file where the data folder should be: nothing can be saved under it.
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "Molarix") << "x";
    for (const std::string id : {"notifications", "mobile"}) {
        SCOPED_TRACE(id);
        r.boxes.clear();
        r.tray_menu.clear();
        tray_menu_handler(state, id);
        EXPECT_TRUE(state.desktop.notifications_enabled.load());
        EXPECT_FALSE(state.desktop.mobile_mode.load());
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0].text, "Не удалось сохранить настройки: Not a directory. "
                                   "Переключатель остался в прежнем положении.");
        // The check mark the click flipped is put back.
        const auto menu = texts(r.tray_menu);
        EXPECT_NE(std::find(menu.begin(), menu.end(), "notifications[x] 🔔 Уведомления вкл/выкл"), menu.end());
        EXPECT_NE(std::find(menu.begin(), menu.end(), "mobile[ ] 📱 Мобайл режим"), menu.end());
    }
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.windows.at("main").size, (shell::Size{1440, 900}));
}

}  // namespace
}  // namespace molarix
