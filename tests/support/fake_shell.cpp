#include "fake_shell.h"

namespace molarix::shell {
namespace {

using fake_shell::recorder;

// Looks the window up and runs f on it with the mutex held. The mutex is not recursive, so f must
// not call back into a shell function that locks. An unknown label is an error and f does not run.
template <class F>
std::expected<void, std::string> with_window(const std::string& label, F f) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    const auto it = r.windows.find(label);
    if (it == r.windows.end()) return std::unexpected("window not found");
    f(it->second);
    return {};
}

}  // namespace

// There is no event loop: setup runs on the calling thread and run returns at once, with 1 if
// setup failed and 0 if it succeeded or was not given.
int run(const Config&, Handlers handlers) {
    if (handlers.setup) {
        auto result = handlers.setup();
        if (!result) return 1;
    }
    return 0;
}

// The work is finished before this returns. A caller holding the recorder's mutex would deadlock
// if the work calls a shell function that locks.
void post_to_main(std::function<void()> work) { work(); }

std::expected<void, std::string> create_window(const WindowSpec& spec) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    // Checked before the duplicate test, so a forced failure hides a duplicate label. Both
    // failures return before the map is touched.
    if (r.fail_create) return std::unexpected("cannot create window");
    if (r.windows.contains(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
    // minimized is set here because the struct's own default is true. centered starts from the
    // spec, and center_window counts up from there.
    r.windows[spec.label] = fake_shell::Window{.spec = spec, .size = spec.inner, .visible = spec.visible,
                                               .minimized = false, .focused = false, .centered = spec.centered,
                                               .url = spec.page};
    return {};
}

bool window_exists(const std::string& label) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    return r.windows.contains(label);
}

std::expected<void, std::string> show_window(const std::string& l) { return with_window(l, [](auto& w) { w.visible = true; }); }
std::expected<void, std::string> hide_window(const std::string& l) { return with_window(l, [](auto& w) { w.visible = false; }); }
std::expected<void, std::string> unminimize_window(const std::string& l) { return with_window(l, [](auto& w) { w.minimized = false; }); }
// Other windows keep their focused flag, so several records can be focused at once.
std::expected<void, std::string> focus_window(const std::string& l) { return with_window(l, [](auto& w) { w.focused = true; }); }
std::expected<void, std::string> resize_window(const std::string& l, Size s) { return with_window(l, [s](auto& w) { w.size = s; }); }
std::expected<void, std::string> center_window(const std::string& l) { return with_window(l, [](auto& w) { ++w.centered; }); }
// The empty action still makes an unknown label an error.
std::expected<void, std::string> open_devtools(const std::string& l) { return with_window(l, [](auto&) {}); }
void round_card(const std::string&, double) {}

std::expected<void, std::string> close_window(const std::string& label) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    // Noted before the erase, so a request for a window that does not exist is recorded too, even
    // though the caller gets an error.
    r.closed.push_back(label);
    if (!r.windows.erase(label)) return std::unexpected("window not found");
    return {};
}

std::expected<void, std::string> destroy_window(const std::string& label) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    // Kept apart from closed, so a test can tell the two ways of removing a window from each
    // other.
    r.destroyed.push_back(label);
    if (!r.windows.erase(label)) return std::unexpected("window not found");
    return {};
}

std::optional<std::string> window_url(const std::string& label) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    const auto it = r.windows.find(label);
    if (it == r.windows.end()) return std::nullopt;
    return it->second.url;
}

std::optional<bool> window_visible(const std::string& label) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    const auto it = r.windows.find(label);
    if (it == r.windows.end()) return std::nullopt;
    return it->second.visible;
}

void emit_to(const std::string& label, const std::string& event, const Json& payload) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.events.push_back({label, event, payload});
}

// Stores a single record with target "*", whatever the number of windows. The lock is left to
// emit_to, as taking it here as well would deadlock.
void emit_all(const std::string& event, const Json& payload) { emit_to("*", event, payload); }

void message_box(const std::string& title, const std::string& text, const std::optional<std::string>& parent) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.boxes.push_back({title, text, parent});
}

void notify(const std::string& title, const std::string& body) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.notifications.push_back({title, body});
}

void save_dialog(const std::optional<std::string>&, const std::string& proposed_name, const std::string&,
                 const std::vector<FileFilter>&, std::function<void(std::optional<std::string>)> answered) {
    std::optional<std::string> answer;
    {
        auto& r = recorder();
        std::lock_guard lock(r.mutex);
        r.save_requests.push_back(proposed_name);
        if (r.save_answers.empty()) {
            r.open_saves.push_back(std::move(answered));
            return;
        }
        answer = r.save_answers.front();
        r.save_answers.pop_front();
    }
    answered(std::move(answer));
}

std::optional<std::string> pick_folder(const std::optional<std::string>&, const std::string&) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    if (r.folder_answers.empty()) return std::nullopt;
    auto answer = r.folder_answers.front();
    r.folder_answers.pop_front();
    return answer;
}

std::expected<void, std::string> open_with_default(const std::string& path) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.opened.push_back(path);
    if (r.open_error) return std::unexpected(*r.open_error);
    return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.revealed.push_back(path);
    return {};
}

std::expected<void, std::string> set_tray(const std::string& tooltip, std::vector<MenuEntry> menu) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.tray_tooltip = tooltip;
    r.tray_menu = std::move(menu);
    // Shared with set_tray_menu, so the count covers first builds and menu changes. A new tooltip
    // alone does not raise it.
    ++r.tray_builds;
    return {};
}

void set_tray_menu(std::vector<MenuEntry> menu) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.tray_menu = std::move(menu);
    ++r.tray_builds;
}

void set_tray_tooltip(const std::string& tooltip) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.tray_tooltip = tooltip;
}

std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.shortcuts.push_back(shortcut);
    return {};
}

std::string shell_version() { return "test"; }

void restart() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    // Returns to the caller, so code after a restart keeps running in the test.
    ++r.restarts;
}

void exit(int code) {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    // The process goes on. A second call overwrites the first code.
    r.exit_code = code;
}

}  // namespace molarix::shell

namespace molarix::fake_shell {

Recorder& recorder() {
    // Built on first use, which the language makes thread-safe, and shared by all callers. Callers
    // that use the reference directly must take the mutex themselves.
    static Recorder r;
    return r;
}

bool answer_save(std::optional<std::string> path) {
    std::function<void(std::optional<std::string>)> answered;
    {
        auto& r = recorder();
        std::lock_guard lock(r.mutex);
        if (r.open_saves.empty()) return false;
        answered = std::move(r.open_saves.front());
        r.open_saves.pop_front();
    }
    answered(std::move(path));
    return true;
}

void reset() {
    // Dialogs a test left open are cancelled, so that their callers finish as well.
    while (answer_save(std::nullopt)) {
    }
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.windows.clear();
    r.closed.clear();
    r.destroyed.clear();
    r.events.clear();
    r.boxes.clear();
    r.notifications.clear();
    r.opened.clear();
    r.open_error.reset();
    r.revealed.clear();
    r.save_answers.clear();
    r.save_requests.clear();
    r.folder_answers.clear();
    r.tray_tooltip.reset();
    r.tray_menu.clear();
    r.tray_builds = 0;
    r.shortcuts.clear();
    r.restarts = 0;
    r.exit_code.reset();
    r.fail_create = false;
}

}  // namespace molarix::fake_shell
