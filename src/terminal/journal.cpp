/*
 * Keeps the bridge's live status and journal, and renders both as JSON for display. record and
 * with_live change the shared Live value under its mutex, release it and then call
 * announce_change, so a listener that reads the status at once is not blocked by the change that
 * woke it.
 */
#include "terminal/journal.h"

#include "platform/local_time.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "terminal/peer_text.h"

namespace molarix::terminal {
namespace {

// Roomier than one peer text, because a message wraps such texts in words of its own.
constexpr std::size_t JOURNAL_MESSAGE_CHARS = 4 * PEER_TEXT_CHARS;

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    // Types with a to_json overload go through it; plain values such as bool or a number convert
    // directly.
    if constexpr (requires { to_json(*value); }) return to_json(*value);
    else return *value;
}

}  // namespace

std::string now_label() { return local_time::journal_label(local_time::Clock::now()); }

void announce_change() {
    try {
        shell::emit_to("bridge", "terminal-changed", nullptr);
    } catch (...) {  // nobody to tell is not a failure of the change
    }
}

void record(TerminalState& state, const std::string& status, const std::string& message) {
    // Peer words are cut where they enter a message; this bound holds for every caller alike.
    std::string entry = peer_text(message, JOURNAL_MESSAGE_CHARS);
    const std::string at = now_label();
    bool fresh = true;
    {
        std::lock_guard lock(state.live.mutex);
        auto& journal = state.live.value.journal;
        // Compared after the cut, so two long messages that differ only beyond the bound count as
        // the same. Only the newest entry is compared: A, B, A gives three entries, while A, A
        // gives one with a newer time.
        if (!journal.empty() && journal.front().status == status && journal.front().message == entry) {
            journal.front().at = at;
            fresh = false;
        } else {
            journal.push_front({at, status, entry});
            while (journal.size() > JOURNAL_LIMIT) journal.pop_back();
        }
    }
    // A condition that lasts is refreshed every cycle; the log has it once.
    if (fresh) log::write(status == "error" ? log::Level::Warn : log::Level::Info, "Терминал: " + log::printable(entry));
    // Also sent for a refreshed entry, since its time has changed.
    announce_change();
}

// The callback runs with the mutex held, so it should be short and must not call record or
// with_live, which lock the same mutex.
void with_live(TerminalState& state, const std::function<void(Live&)>& change) {
    {
        std::lock_guard lock(state.live.mutex);
        change(state.live.value);
    }
    announce_change();
}

nlohmann::ordered_json to_json(const JournalEntry& entry) {
    return {{"at", entry.at}, {"status", entry.status}, {"message", entry.message}};
}

// Takes no lock itself: pass a copy, or hold the live mutex during the call.
nlohmann::ordered_json to_json(const Live& live) {
    auto journal = nlohmann::ordered_json::array();
    for (const auto& entry : live.journal) journal.push_back(to_json(entry));
    return {{"reachable", optional_json(live.reachable)},
            {"auth_failed", live.auth_failed},
            {"revoked", live.revoked},
            {"server_online", optional_json(live.server_online)},
            {"last_contact", live.last_contact},
            {"last_error", live.last_error},
            {"clock", optional_json(live.clock)},
            {"clock_skew_warn", live.clock_skew_warn},
            {"buttons", optional_json(live.buttons)},
            {"gaps", live.gaps},
            {"last_backfill", live.last_backfill},
            {"users", optional_json(live.users)},
            {"journal", journal}};
}

}  // namespace molarix::terminal
