#include "lib/tray.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "lib/clearing.h"
#include "lib/diagnostics.h"
#include "lib/launch_at_login.h"
#include "lib/log_pruning.h"
#include "lib/updater.h"
#include "lib/windows.h"

namespace molarix {
namespace {

// The shell keeps the tray icon itself; this only tells whether it was made.
std::atomic<bool> TRAY_BUILT{false};

using shell::MenuEntry;
using Kind = shell::MenuEntry::Kind;

MenuEntry item(std::string id, std::string text) { return {std::move(id), Kind::Item, std::move(text), false}; }
MenuEntry check(std::string id, std::string text, bool on) { return {std::move(id), Kind::Check, std::move(text), on}; }
MenuEntry separator() { return {"", Kind::Separator, "", false}; }

// Every way out of the program comes here: ffmpeg gets its graceful stop before the process
// goes, so no stream outlives us or meets the next instance. The stop may take seconds: it runs on
// a thread of its own, never on the main thread.
void end_program(AppState& state, std::function<void()> then) {
    // With an idle stream there is nothing to wait for, so the final step runs at once on the
    // calling thread.
    if (microscope::close_if_idle(state.stream)) return then();
    try {
        // The thread outlives this call, so it holds its own copy of the final step; the state may
        // be held by reference because it lives as long as the process.
        std::thread([&state, then] {
            microscope::shut_down(state.stream);
            then();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the loop ends at once; its end stops the stream.
        then();
    }
}

// The menu's check mark flipped with the click: a switch that kept its old state is shown so
// again, and the user is told why.
void after_switch(AppState& state, const std::expected<void, std::error_code>& saved) {
    if (saved) return;
    shell::message_box("Настройки не сохранены", settings_not_saved_message(saved.error()), std::nullopt);
    rebuild_tray(state);
}

}  // namespace

std::vector<MenuEntry> build_tray_menu(const DesktopState& desktop, const std::optional<std::string>& version) {
    // Each flag is loaded once, before the list is built. They are separate atomics, so the three
    // values need not belong to the same instant.
    const bool notifications = desktop.notifications_enabled.load();
    const bool bridge = desktop.bridge_running.load();
    const bool mobile = desktop.mobile_mode.load();
    std::vector<MenuEntry> menu = {
        item("bridge", bridge ? "🟢 Molarix - Bridge" : "⚪ Molarix - Bridge"),
        separator(),
        check("notifications", "🔔 Уведомления вкл/выкл", notifications),
        check("launch_at_login", "Открывать при входе в систему", launch_at_login_on()),
        item("website", "🌐 Перейти на сайт"),
        check("mobile", "📱 Мобайл режим", mobile),
        separator(),
        item("clear_cache", "🧹 Очистить кэш..."),
        item("restart", "🔄 Перезапустить"),
        item("diagnostics", "🛠 Диагностика"),
        separator(),
        item("developer", std::string(DEVELOPER_CREDIT)),
        item("about", fmt::format("О программе (v{})", VERSION)),
    };
    // The update entry appears only when a version is given, in a section of its own just above
    // the one with the quit entry.
    if (version) {
        menu.push_back(separator());
        menu.push_back(item("install_update", fmt::format("⬇ Доступно обновление v{}", *version)));
    }
    menu.push_back(separator());
    menu.push_back(item("quit", "Выход"));
    return menu;
}

std::expected<void, std::string> build_tray(AppState& state) {
    auto made = shell::set_tray(std::string(PRODUCT), build_tray_menu(state.desktop, std::nullopt));
    // Set on success only. After a failure the later rebuilds and tooltip updates quietly return,
    // and the caller gets the error.
    if (made) TRAY_BUILT.store(true);
    return made;
}

// Copies the pending version under its mutex and lets go before building the menu, so the lock is
// not held during calls into the shell. No pending update gives a menu without the update entry.
void rebuild_tray(AppState& state) {
    std::optional<std::string> version;
    {
        std::lock_guard lock(state.desktop.pending_update.mutex);
        if (state.desktop.pending_update.value) version = state.desktop.pending_update.value->version;
    }
    rebuild_tray_with_update(state, version);
}

void rebuild_tray_with_update(AppState& state, const std::optional<std::string>& version) {
    if (!TRAY_BUILT.load()) return;
    shell::set_tray_menu(build_tray_menu(state.desktop, version));
}

std::string tray_tooltip(std::uint32_t unread) {
    // Zero shows the bare product name; 3 gives "Molarix — 3 непрочитанных".
    if (unread == 0) return std::string(PRODUCT);
    return fmt::format("Molarix — {} непрочитанных", unread);
}

void update_tray_tooltip(std::uint32_t unread) {
    if (!TRAY_BUILT.load()) return;
    shell::set_tray_tooltip(tray_tooltip(unread));
}

void tray_menu_handler(AppState& state, const std::string& id) {
    if (id == "bridge") {
        open_bridge_window(state);
    } else if (id == "notifications") {
        after_switch(state, sync_notifications_state(state));
    } else if (id == "launch_at_login") {
        toggle_launch_at_login(state);
    } else if (id == "website") {
        (void)shell::open_with_default(std::string(WEBSITE_URL));
    } else if (id == "mobile") {
        after_switch(state, toggle_mobile_mode(state));
    } else if (id == "clear_cache") {
        open_clear_cache_dialog();
    } else if (id == "restart") {
        restart_program(state);
    } else if (id == "diagnostics") {
        open_password_window();
    } else if (id == "developer") {
        (void)shell::open_with_default(std::string(DEVELOPER_URL));
    } else if (id == "about") {
        show_about();
    } else if (id == "install_update") {
        open_update_toast(state);
    } else if (id == "quit") {
        quit_program(state);
    }
}

void restart_program(AppState& state) {
    end_program(state, [] { shell::restart(); });
}

void quit_program(AppState& state) {
    // The exit code is 0, an ordinary end, and is given only once the stream has been dealt with.
    end_program(state, [] { shell::exit(0); });
}

void tray_click_handler(shell::TrayClick click) {
    // Acts on the release of the left button only; reacting to the press as well would toggle the
    // window twice per click.
    if (click != shell::TrayClick::LeftUp) return;
    if (!shell::window_exists("main")) return;
    // If the visibility cannot be told, the window counts as hidden and is shown, so a click never
    // hides it by mistake.
    if (shell::window_visible("main").value_or(false)) {
        (void)shell::hide_window("main");
    } else {
        show_main();
    }
}

std::string about_text() {
    return fmt::format("Molarix\n\nВерсия: {}\nПриложение для Windows / macOS\n\n{}\n\n{}\n{}", VERSION, WEBSITE_URL,
                       DEVELOPER_CREDIT, DEVELOPER_URL);
}

void show_about() { shell::message_box("О программе", about_text(), std::nullopt); }

}  // namespace molarix
