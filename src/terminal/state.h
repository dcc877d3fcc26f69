#pragma once

// What the terminal bridge keeps for the life of the process: the live status shown in the
// bridge window with its journal, and the locks every terminal operation shares.
//
// Lock order: `cycle_lock` first, held for a whole exchange with the terminal (a cycle, a job
// drain, pairing, each clock, keys, push-target and password command). The field locks below are
// held only for short updates, never while waiting for the network or for `cycle_lock`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/origin.h"
#include "terminal/checks.h"

namespace molarix::terminal {

struct JournalEntry {
    std::string at;
    std::string status;  // "ok", "error", "work", "queued" or "stopped"
    std::string message;
    bool operator==(const JournalEntry&) const = default;
};

inline constexpr std::size_t JOURNAL_LIMIT = 30;

struct Live {
    std::optional<bool> reachable;
    bool auth_failed = false;
    bool revoked = false;
    std::optional<bool> server_online;
    std::string last_contact;
    std::string last_error;
    std::optional<ClockCheck> clock;
    bool clock_skew_warn = false;
    std::optional<ButtonsCheck> buttons;
    std::uint64_t gaps = 0;
    std::string last_backfill;
    std::optional<std::uint64_t> users;
    std::deque<JournalEntry> journal;  // newest first, at most JOURNAL_LIMIT
    bool operator==(const Live&) const = default;
};

// Between backfill passes: whether the terminal held events newer than the server's last serial,
// and the terminal's newest serial then.
struct BackfillMemo {
    bool pending = false;
    std::uint64_t terminal_last_serial = 0;
};

struct TerminalState {
    template <class T>
    struct Guarded {
        std::mutex mutex;
        T value{};
    };

    // Timed, so that a waiter can give up after its own bound.
    std::timed_mutex cycle_lock;
    Guarded<Live> live;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_users_sync;
    Guarded<BackfillMemo> backfill;
    std::atomic<bool> autostarted{false};
    // One-off cycles (kick) still running: their threads reach this state to their last line.
    std::atomic<int> one_off_cycles{0};

    // Given by the program at start-up.
    std::filesystem::path data_dir;
    // The CRM server's endpoint in force: a local fake in tests.
    std::string api_url = crm_api_url();
};

// Starts the job poller and the background cycle, once per process.
void autostart(TerminalState& state);

}  // namespace molarix::terminal
