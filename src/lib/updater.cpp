/*
 * A detached thread asks the release feed at a steady pause, and each result goes through
 * note_update_check, which stores a newer release in the desktop state and decides whether the
 * toast window appears. The window reads that record through get_update_info, and dismiss_update
 * stamps the time from which the reopening delay runs. Installing does not use the record: it asks
 * the feed again, installs what that answer offers and restarts.
 */
#include "lib/updater.h"

#include <thread>

#include "lib/tray.h"
#include "lib/windows.h"
#include "platform/log.h"

namespace molarix {
namespace {

// Window building and the tray rebuild run on short threads of their own, never under a lock.
template <class F>
void on_short_thread(F work) {
    std::thread(std::move(work)).detach();
}

}  // namespace

shell::Json to_json(const UpdateInfo& info) {
    return {{"version", info.version}, {"current", info.current}, {"notes", info.notes}};
}

shell::WindowSpec update_toast_spec() { return dialog_window_spec("update_toast", "Molarix — Доступно обновление", {460, 300}); }

void schedule_update_checker(AppState& state) {
    std::thread([&state] {
        std::this_thread::sleep_for(FIRST_UPDATE_CHECK);
        for (;;) {
            check_and_notify(state);
            std::this_thread::sleep_for(UPDATE_CHECK_PAUSE);
        }
    }).detach();
}

void check_and_notify(AppState& state) {
    // The service is obtained anew on every pass, so a failure here costs one round and the next
    // pass tries again.
    const auto service = updates::obtain(state.context, state.crm_origin);
    if (!service) {
        log::warn("Updater not available: {}", service.error());
        return;
    }
    note_update_check(state, updates::check(*service), std::chrono::steady_clock::now());
}

void note_update_check(AppState& state, const UpdateCheck& found, std::chrono::steady_clock::time_point now) {
    if (!found) {
        log::debug("Update check failed: {}", found.error());
        return;
    }
    // An empty answer leaves an earlier recorded release in place.
    if (!*found) return;
    UpdateInfo info{.version = (*found)->version, .current = state.context.version, .notes = (*found)->notes};
    bool is_new = false;
    {
        // This mutex is taken before the one for the dismissal time; code that needs both must
        // keep that order, or two threads could block each other.
        std::lock_guard pending(state.desktop.pending_update.mutex);
        auto& current = state.desktop.pending_update.value;
        if (current && current->version == info.version) {
            std::lock_guard dismissed(state.desktop.update_dismissed_at.mutex);
            auto& at = state.desktop.update_dismissed_at.value;
            // With a dismissal at second 0 and a pause of 14400 seconds, the first check at or
            // after second 14400 reopens the window. Clearing the stamp then keeps later checks
            // quiet until the user dismisses it again.
            if (at && now - *at >= UPDATE_REOPEN_AFTER && !shell::window_exists("update_toast")) {
                at.reset();
                on_short_thread([&state] { open_update_toast(state); });
            }
        } else {
            current = info;
            is_new = true;
        }
    }
    if (!is_new) return;
    log::info("Update available: {}", info.version);
    // The version is captured by value because the thread may outlive `info`.
    on_short_thread([&state, version = info.version] {
        rebuild_tray_with_update(state, version);
        open_update_toast(state);
    });
}

void open_update_toast(AppState&) { show_or_create(update_toast_spec()); }

std::optional<UpdateInfo> get_update_info(AppState& state) {
    std::lock_guard lock(state.desktop.pending_update.mutex);
    return state.desktop.pending_update.value;
}

void dismiss_update(AppState& state, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(state.desktop.update_dismissed_at.mutex);
        state.desktop.update_dismissed_at.value = now;
    }
    if (shell::window_exists("update_toast")) (void)shell::close_window("update_toast");
}

std::expected<void, std::string> download_install_update(AppState& state) {
    const auto service = updates::obtain(state.context, state.crm_origin);
    if (!service) return std::unexpected(service.error());
    const auto found = updates::check(*service);
    if (!found) return std::unexpected(found.error());
    // Success without a restart: the caller gets the same empty result when there was nothing to
    // install.
    if (!*found) return {};
    log::info("Starting download_and_install of {}", (*found)->version);
    if (auto installed = updates::download_and_install(*service, **found); !installed) return installed;
    log::info("Update installed, restarting");
    restart_program(state);
    return {};
}

}  // namespace molarix
