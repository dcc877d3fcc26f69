#pragma once

// A recording stand-in for the shell: windows as records with flags, and every event, message
// box, notification and tray change kept for the test to inspect. Dialogs answer what the test
// queued.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace molarix::fake_shell {

struct Window {
    shell::WindowSpec spec;
    shell::Size size;
    bool visible = false;
    bool minimized = true;
    bool focused = false;
    int centered = 0;
    std::string url;
};

struct Emitted {
    std::string target;  // window label, or "*" for every window
    std::string event;
    shell::Json payload;
};

struct MessageBox {
    std::string title;
    std::string text;
    std::optional<std::string> parent;
};

struct Notification {
    std::string title;
    std::string body;
};

struct Recorder {
    std::mutex mutex;
    std::map<std::string, Window> windows;
    std::vector<std::string> closed;     // close requests
    std::vector<std::string> destroyed;
    std::vector<Emitted> events;
    std::vector<MessageBox> boxes;
    std::vector<Notification> notifications;
    std::vector<std::string> opened;    // open_with_default
    std::optional<std::string> open_error;  // what open_with_default answers, when set
    std::vector<std::string> revealed;
    // Queued answers of save_dialog; without one the dialog stays open until `answer_save`.
    std::deque<std::optional<std::string>> save_answers;
    std::vector<std::string> save_requests;  // proposed names
    std::deque<std::function<void(std::optional<std::string>)>> open_saves;
    std::deque<std::optional<std::string>> folder_answers;
    std::optional<std::string> tray_tooltip;
    std::vector<shell::MenuEntry> tray_menu;
    int tray_builds = 0;
    std::vector<shell::Shortcut> shortcuts;
    int restarts = 0;
    std::optional<int> exit_code;
    bool fail_create = false;
};

Recorder& recorder();
void reset();
// Answers the save dialog open the longest, as the user would; false when none is open.
bool answer_save(std::optional<std::string> path);

}  // namespace molarix::fake_shell
