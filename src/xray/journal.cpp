/*
 * Keeps the short history of shots in memory and passes news of it to the log, the bridge window
 * and the user. Exceptions from the shell calls are swallowed, so a failed event or notification
 * does not disturb the delivery that reported it.
 */
#include "xray/journal.h"

#include "platform/local_time.h"
#include "platform/log.h"
#include "platform/shell.h"

namespace molarix::xray {

nlohmann::ordered_json to_json(const JournalEntry& entry) {
    return {{"at", entry.at},
            {"file", entry.file},
            {"patient", entry.patient},
            {"status", entry.status},
            {"message", entry.message}};
}

void record(XrayState& state, const std::string& file, const std::string& patient, const std::string& status,
            const std::string& message) {
    JournalEntry entry{local_time::journal_label(local_time::Clock::now()), file, patient, status, message};
    {
        // Held for the list alone and released before the logging and the event, so a status read
        // prompted by the event need not wait for them.
        std::lock_guard lock(state.journal.mutex);
        auto& journal = state.journal.value;
        journal.push_front(std::move(entry));
        while (journal.size() > JOURNAL_LIMIT) journal.pop_back();
    }
    if (status == "error") log::warn("Рентген: {} — {}", file, message);
    else log::info("Рентген: {} — {} ({})", file, patient, status);
    // Comes after the insertion, so a window that reads the status at once finds the new entry.
    announce_change();
}

void announce_change() {
    try {
        shell::emit_to("bridge", "xray-changed", nullptr);
    } catch (...) {  // nobody to tell is not a failure of the recording
    }
}

void notify(XrayState& state, const std::string& body) {
    if (!state.notifications_on()) return;
    try {
        shell::notify("Molarix · Рентген", body);
    } catch (...) {
    }
}

}  // namespace molarix::xray
