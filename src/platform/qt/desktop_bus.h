#pragma once

// What the Qt shell asks the session bus itself, through GIO: kept free of Qt headers, since
// GLib's names clash with Qt's keywords.

#include <chrono>

namespace molarix::shell::qt {

enum class TrayHost {
    Answers,  // a StatusNotifierWatcher answered: the toolkit's own questions to it are quick
    Absent,   // no watcher (or no bus): the toolkit falls back to the XEmbed tray at once
    Silent,   // a watcher owns the name and did not answer in time: the toolkit would hang on it
};

// Waits up to `bound`: not for the UI thread.
TrayHost probe_tray_host(std::chrono::milliseconds bound);

}  // namespace molarix::shell::qt
