#pragma once

// What the program asks of the windowing shell. The program describes windows, menus and dialogs
// as plain records and hands the shell its handlers at start-up; the shell knows nothing of the
// program. The real implementation lives in platform/qt (linked into the executable); the unit
// tests link a recording fake instead.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/embedded.h"

namespace molarix::shell {

// Ordered, so that answers and events keep their keys in the order each record gives them.
using Json = nlohmann::ordered_json;
// A command's arguments as the page sent them, read by key.
using Args = nlohmann::json;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Built-in pages are addressed by their file name ("bridge.html"); anything with a scheme is a
// remote address.
struct WindowSpec {
    std::string label;
    std::string page;  // built-in page name, or a full remote URL
    std::string title;
    Size inner;
    std::optional<Size> min;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool shadow = true;
    bool centered = true;
    bool visible = false;
    bool skip_taskbar = false;
    bool file_drop = true;  // the shell's own drag-and-drop interception
    bool devtools = false;
    std::string icon;         // embedded image name, empty for none
    std::string init_script;  // run in every page of the window before its own scripts
};

// The window that made a call and the address its page showed at that moment.
struct Caller {
    std::string label;
    std::string url;
};

// One command call from a page. `reply` may be called from any thread, exactly once.
struct Invocation {
    Caller caller;
    std::string command;
    Args args;
    std::function<void(std::expected<Json, std::string>)> reply;
};

enum class WindowEvent { CloseRequested, Destroyed };

enum class TrayClick { LeftUp, LeftDown, Right, Middle, Double };

struct MenuEntry {
    enum class Kind { Item, Check, Separator };
    std::string id;
    Kind kind = Kind::Item;
    std::string text;
    bool checked = false;
    bool operator==(const MenuEntry&) const = default;
};

struct Shortcut {
    bool super = false;  // Cmd on macOS
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    std::string key;  // "F10"
    bool pressed = true;
};

struct Handlers {
    // Runs once on the main thread when the event loop starts; an error stops the program.
    std::function<std::expected<void, std::string>()> setup;
    // Whether a page at `caller` may use `operation`: a command name or a shell operation
    // ("shell:log", "shell:emit", ...). Checked before anything runs.
    std::function<bool(const Caller&, std::string_view operation)> allowed;
    // Whether a call of `command` from `caller` may go on (a known name, allowed by the permission
    // sets, from the window the command accepts): the refusal text, or nothing. Asked before a
    // large argument is taken in.
    std::function<std::optional<std::string>(const Caller&, const std::string& command)> admit;
    // Every command name there is: a document is told at its start which of them it may call, so
    // that the rest are refused in its own renderer.
    std::function<std::vector<std::string>()> command_names;
    // Whether a page may send `event`: the refusal text for an event only the program sends, or
    // nothing.
    std::function<std::optional<std::string>(const std::string& event)> admit_page_event;
    // Command calls (already allowed). Answers false for a name the program does not know.
    std::function<bool(Invocation&)> invoke;
    // Returns true to prevent a requested close.
    std::function<bool(const std::string& label, WindowEvent)> window_event;
    // An event emitted by page script, with its payload as JSON text.
    std::function<void(const Caller&, const std::string& event, const std::string& payload)> page_event;
    std::function<void()> second_instance;
    std::function<void(const std::string& id)> tray_menu;
    std::function<void(TrayClick)> tray_click;
    std::function<void(const Shortcut&)> shortcut;
    // SIGTERM, SIGINT or SIGHUP reached the process (a logout, a service manager, a kill); called
    // on the main thread. Without it the loop ends at once.
    std::function<void()> end_requested;
    // On the main thread once the loop has ended, however it ended, while the windows still exist
    // and before a restart starts the new process: the last moment to stop what must not outlive
    // us.
    std::function<void()> loop_ended;
};

struct Config {
    std::string product;       // "Molarix"
    std::string identifier;    // reverse-domain application id
    std::string version;
    std::string user_agent;
    std::string instance_key;  // separates single-instance locks (one per data folder)
    std::string web_data_dir;  // where the web engine keeps its profile
    std::string scheme;        // the program's own URL scheme for built-in pages
    std::span<const EmbeddedFile> pages;  // brotli-compressed
    std::vector<WindowSpec> declared_windows;  // built by the shell before setup (hidden)
    std::string tray_icon;                     // embedded image name
    std::optional<std::string> trusted_test_origin;  // test builds: accept this origin's certificate
};

// Runs the event loop; returns the process exit code. Blocks until the program ends.
// A second instance hands over to the first and returns 0 without calling setup.
int run(const Config& config, Handlers handlers);

// Every function below may be called from any thread; the work is done on the main thread.
// Functions with an answer wait for the main thread unless called on it.

void post_to_main(std::function<void()> work);

std::expected<void, std::string> create_window(const WindowSpec& spec);
bool window_exists(const std::string& label);
std::expected<void, std::string> show_window(const std::string& label);
std::expected<void, std::string> hide_window(const std::string& label);
std::expected<void, std::string> unminimize_window(const std::string& label);
std::expected<void, std::string> focus_window(const std::string& label);
std::expected<void, std::string> resize_window(const std::string& label, Size inner);
std::expected<void, std::string> center_window(const std::string& label);
std::expected<void, std::string> close_window(const std::string& label);    // asks, may be prevented
std::expected<void, std::string> destroy_window(const std::string& label);  // no close request
std::optional<std::string> window_url(const std::string& label);
// Shown and not minimised.
std::optional<bool> window_visible(const std::string& label);
std::expected<void, std::string> open_devtools(const std::string& label);
// Native handle shaping of a frameless card window (rounded corners, clear background) where the
// platform offers it; does nothing elsewhere.
void round_card(const std::string& label, double radius);

void emit_to(const std::string& label, const std::string& event, const Json& payload);
void emit_all(const std::string& event, const Json& payload);

// Native message box that nobody waits for; parented when `parent` names an existing window.
void message_box(const std::string& title, const std::string& text, const std::optional<std::string>& parent);
void notify(const std::string& title, const std::string& body);
// A notification with what a page's options give besides its text.
struct Notice {
    std::string title;
    std::string body;
    std::string icon;
    std::string image;
    std::string tag;  // a later notice with the same tag replaces this one
    bool silent = false;
    bool require_interaction = false;
};
void notify(const Notice& notice);
// `shown` learns whether the desktop's notification server took the notice: its answer, an
// error, or no answer within a bounded time. It may run on any thread.
using Shown = std::function<void(std::expected<void, std::string>)>;
void notify(const Notice& notice, Shown shown);
// What the desktop answers about showing our notifications: "granted", "denied", or "default"
// when it has not decided. Waits for the bus: not for the UI thread.
std::string notification_permission();

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
// Shows the save dialog and returns at once. `answered` runs once, on the main thread, with the
// chosen path, or nothing when the user cancels or the dialog goes without an answer.
void save_dialog(const std::optional<std::string>& parent, const std::string& proposed_name,
                 const std::string& start_folder, const std::vector<FileFilter>& filters,
                 std::function<void(std::optional<std::string>)> answered);
// Starts in `start_folder` when that is an existing folder, else in the user's home.
std::optional<std::string> pick_folder(const std::optional<std::string>& parent, const std::string& start_folder = {});

// Hands the address to the desktop and returns: it never waits for the program that opens it.
std::expected<void, std::string> open_with_default(const std::string& path_or_url);
// Asks the file manager over the bus and waits for its answer (a bounded time) before the
// fallback of opening the folder: not for the UI thread.
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

std::expected<void, std::string> set_tray(const std::string& tooltip, std::vector<MenuEntry> menu);
void set_tray_menu(std::vector<MenuEntry> menu);
void set_tray_tooltip(const std::string& tooltip);

// Registers a global shortcut whose presses reach Handlers::shortcut.
std::expected<void, std::string> register_shortcut(const Shortcut& shortcut);

// The toolkit version the shell is built with.
std::string shell_version();

// Ends the event loop as exit(0) does; once the windows and the web engine are gone and the
// single-instance lock is given up, a new process of the program is started, holding nothing of
// this one but its standard streams.
void restart();
// Asks the event loop to end with `code`; its end runs the shell's clean-up. Without a loop to
// ask, the clean-up runs here and the process ends.
void exit(int code);

}  // namespace molarix::shell
