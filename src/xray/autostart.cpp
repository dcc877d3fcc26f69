/*
 * Removes leftover temporaries even when the feature is off, then starts the watcher if the
 * settings enable it; a failed start is only journalled.
 */
#include <fmt/format.h>

#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/settings.h"
#include "xray/watcher.h"

namespace molarix::xray {

void autostart(XrayState& state) {
    remove_leftover_temporaries(state);
    const XraySettings settings = load_settings(state);
    if (!settings.enabled) return;
    if (auto started = start_watcher(state, settings); !started)
        record(state, "", "", "error", fmt::format("Рентген не запустился: {}", started.error()));
}

}  // namespace molarix::xray
