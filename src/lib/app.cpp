#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "files/downloads.h"
#include "lib/acl.h"
#include "lib/commands.h"
#include "lib/clearing.h"
#include "lib/diagnostics.h"
#include "lib/launch_at_login.h"
#include "lib/log_pruning.h"
#include "lib/updater.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "platform/file_io.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/origin.h"
#include "xray/seen.h"
#include "xray/waiting.h"

namespace molarix {
namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// Makes the context on a thread with an 8 MiB stack, as the configuration reader may recurse
// deeply on a hostile file; nothing when that thread cannot be made.
std::optional<std::expected<AppContext, std::string>> make_context_on_big_stack() {
    // Lives on the caller's stack and is filled by the new thread, so the join below must come
    // before it is read or goes out of scope.
    struct Job {
        std::optional<std::expected<AppContext, std::string>> result;
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            // An exception leaving a thread's start function would end the process, so it becomes
            // an error result here.
            try {
                j->result = make_context(embedded_config(), embedded_pages());
            } catch (const std::exception& e) {
                j->result = std::unexpected(std::string(e.what()));
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // No thread, no result: the empty optional differs from an error inside it, which means that
    // the context itself could not be made.
    if (made != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

#ifdef MOLARIX_TEST_HOOKS
// allowed() wants window, page and operation to match within one set, so this extra set adds its
// own grants without changing what the others permit.
void add_test_permissions(AppContext& context) {
    context.permissions.push_back(
        {.identifier = "test-hooks",
         .windows = {"main", "bridge", "cache_confirm", "diagnostics", "password", "splash", "update_toast"},
         .pages = {PageKind::Local, PageKind::Crm},
         .grants = {"test_echo", "test_echo_task", "test_echo_after", "test_length", "test_emit", "test_bridge_only"}});
}
#endif

}  // namespace

std::expected<void, std::string> setup_hook(AppState& state, std::optional<std::string> clearing_message) {
    if (shell::window_exists("splash")) {
        round_splash_card("splash");
        (void)shell::show_window("splash");
    }
    if (!clearing_message) clearing_message = run_pending_clear(molarix_data_dir());

    // The settings' and the marker's writes cut by the end of an earlier run; the one before us
    // has finished writing, as this instance holds the lock.
    file_io::remove_leftovers(molarix_data_dir());
    const AppSettings settings = AppSettings::load();
    state.desktop.notifications_enabled.store(settings.notifications_enabled);
    state.desktop.mobile_mode.store(settings.mobile_mode);

    cleanup_old_logs();
    files::prepare(molarix_data_dir());

    if (auto made = create_main_window(state, settings.mobile_mode); !made) return made;

    if (clearing_message) {
        log::info("Очистка кэша: {}", *clearing_message);
        const bool has_main = shell::window_exists("main");
        shell::message_box("Очистка кэша", *clearing_message,
                           has_main ? std::optional<std::string>("main") : std::nullopt);
    }

    if (auto tray = build_tray(state); !tray) return tray;
    register_diagnostics_hotkey();
    // The unread listener is the page_event handler wired in run().
    schedule_splash_close();
    schedule_update_checker(state);
    microscope::prepare(state.stream, molarix_data_dir());
    state.xray.data_dir = molarix_data_dir();
    state.xray.notifications_on = [&state] { return state.desktop.notifications_enabled.load(); };
    xray::autostart(state.xray);
    state.terminal.data_dir = molarix_data_dir();
    terminal::autostart(state.terminal);

    refresh_launch_at_login();
    // The menu was drawn before the refresh, from the entry as it was.
    rebuild_tray(state);
    return {};
}

// Returns true where this code takes over the closing itself: the main window is only hidden, and
// a bridge with a running stream is destroyed later by its worker. A bridge without a stream gets
// false.
bool window_event_handler(AppState& state, const std::string& label, shell::WindowEvent event) {
    using shell::WindowEvent;
    if (label == "main" && event == WindowEvent::CloseRequested) {
        (void)shell::hide_window("main");
        return true;
    }
    if (label == "bridge" && event == WindowEvent::CloseRequested) {
        if (!state.stream.is_running()) return false;
        // Stopping the stream happens on a thread of its own, so the event handler returns at
        // once. The captured reference stays valid because run() never frees the state.
        std::thread([&state] { bridge_close_worker("bridge", state.stream); }).detach();
        return true;
    }
    if (label == "bridge" && event == WindowEvent::Destroyed) {
        // The flag is cleared before the rebuild, so that a tray built from this state finds the
        // bridge no longer running.
        state.desktop.bridge_running.store(false);
        rebuild_tray(state);
    }
    return false;
}

// Stops the stream first and destroys the window after that, so the window outlasts the stream it
// belongs to.
void bridge_close_worker(const std::string& label, microscope::StreamState& stream) {
    microscope::stop_stream(stream);
    (void)shell::destroy_window(label);
}

// Waits on a separate thread so that the setup can go on. The splash may already be gone by then;
// the main window is shown either way.
void schedule_splash_close() {
    std::thread([] {
        std::this_thread::sleep_for(SPLASH_DURATION);
        if (shell::window_exists("splash")) (void)shell::close_window("splash");
        show_main();
    }).detach();
}

void diagnostics_hotkey_handler(const shell::Shortcut& shortcut) {
    // Only the press counts; otherwise letting go of the keys would open the password window a
    // second time.
    if (!shortcut.pressed) return;
    if (shortcut.super && shortcut.shift && !shortcut.ctrl && !shortcut.alt && shortcut.key == "F10")
        open_password_window();
}

// A payload that does not parse leaves the tooltip as it was.
void unread_listener(const std::string& payload) {
    if (const auto unread = UnreadPayload::parse(payload)) update_tray_tooltip(unread->count);
}

shell::Handlers make_handlers(AppState& state, std::optional<std::string> clearing_message) {
    shell::Handlers h;
    h.setup = [&state, message = std::move(clearing_message)]() mutable { return setup_hook(state, std::move(message)); };
    h.allowed = [&state](const shell::Caller& caller, std::string_view operation) {
        return allowed(state.context.permissions, state.crm_origin, caller, operation);
    };
    h.admit = [&state](const shell::Caller& caller, const std::string& command) {
        return admit_invocation(state, caller, command);
    };
    h.command_names = command_names;
    h.admit_page_event = admit_page_event;
    h.invoke = [&state](shell::Invocation& invocation) { return invoke_handler(state, invocation); };
    h.window_event = [&state](const std::string& label, shell::WindowEvent event) {
        return window_event_handler(state, label, event);
    };
    h.page_event = [](const shell::Caller&, const std::string& event, const std::string& payload) {
        if (event == "unread-changed") unread_listener(payload);
    };
    h.second_instance = [] { show_main(); };
    h.tray_menu = [&state](const std::string& id) { tray_menu_handler(state, id); };
    h.tray_click = tray_click_handler;
    h.shortcut = diagnostics_hotkey_handler;
    h.end_requested = [&state] { quit_program(state); };
    // However the loop ended, a stream still running (one started while the end was under way,
    // or an end that never came through quit_program) is stopped before the process goes.
    h.loop_ended = [&state] { microscope::shut_down(state.stream); };
    return h;
}

int run() {
    const auto data_dir = molarix_data_dir();
    // The log first: a clearing that fails says so in the file.
    log::init(data_dir / "logs", PRODUCT);
    auto clearing_message = run_pending_clear(data_dir);

    auto made = make_context_on_big_stack();
    if (!made) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return 101;
    }
    if (!*made) {
        std::fputs("error while building the application context: the build-time context failed during creation\n",
                   stderr);
        return 101;
    }
    // Both live until the process ends: threads and windows reach them to the last moment.
    auto* context_storage = new AppContext(std::move(**made));
    AppContext& context = *context_storage;
#ifdef MOLARIX_TEST_HOOKS
    add_test_permissions(context);
#endif
    auto* state = new AppState(context, crm_origin());

    shell::Config config{
        .product = context.product_name,
        .identifier = context.identifier,
        .version = context.version,
        .user_agent = USER_AGENT,
        .instance_key = data_dir.string(),
        // The engine's profile folder, as Chromium lays out a user data folder: the caches that
        // clearing deletes are found under this "Default".
        .web_data_dir = (data_dir / "WebView2" / "EBWebView" / "Default").string(),
        .scheme = std::string(APP_SCHEME),
        .pages = context.pages,
        .declared_windows = context.windows,
        .tray_icon = "icon-512.png",
        .trusted_test_origin = std::nullopt,
    };
#ifdef MOLARIX_TEST_HOOKS
    if (std::getenv("MOLARIX_TEST_CRM_ORIGIN")) config.trusted_test_origin = state->crm_origin;
#endif
    // The process ends without destructors: the last images seen must reach their record first,
    // once the bridge's threads are done, and before another instance may start.
    lifetime::at_end([state] { xray::flush_seen(state->xray); });
    const int code = shell::run(config, make_handlers(*state, std::move(clearing_message)));
    // Images still waiting for the queue are given their chance while nothing else has begun to
    // end; the record is written again at the very end, once the bridge's threads are done.
    xray::before_exit(state->xray);
    // The terminal's loops, its jobs and the task pool may still be inside a slow exchange.
    lifetime::end_process(code);
}

}  // namespace molarix
