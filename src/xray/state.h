#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/folder_watcher.h"
#include "platform/origin.h"
#include "xray/shot.h"

namespace molarix::xray {

struct JournalEntry {
    std::string at;
    std::string file;
    std::string patient;
    std::string status;  // "ok", "duplicate", "queued" or "error"
    std::string message;
    bool operator==(const JournalEntry&) const = default;
};

inline constexpr std::size_t JOURNAL_LIMIT = 30;

// How long the bridge waits for the imaging software and between retries; shorter only in tests.
struct Timing {
    std::chrono::milliseconds debounce{3000};
    std::chrono::milliseconds dicom_wait_step{4000};
    int dicom_wait_steps = 4;
    std::chrono::milliseconds nanopix_settle{1000};
    std::chrono::milliseconds retry_interval{60000};
    std::chrono::milliseconds root_recheck{5000};  // a lost watched folder is looked for again
    std::chrono::milliseconds space_check{5000};   // a full disk is looked at again for room
    std::chrono::milliseconds end_wait{10000};     // the end waits this long for images not on record
};

// Images seen by the watcher whose shots are not queued yet, by path: kept on disk so that an
// image caught mid-way by the end of the program is taken up at the next start.
struct SeenImage {
    bool tried_again = false;  // taken up once already after a start: not a second time
    std::string queue_name;    // the queue file its shot is being written to
    // In this process only.
    bool fresh = true;     // changed since it was last taken up
    int busy = 0;          // image threads reading it, and its shot while it waits for the queue
    bool waiting = false;  // its shot could not be queued: kept until it is
};

struct SeenRecord {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::condition_variable_any written_out;
    std::optional<std::map<std::string, SeenImage>> images;  // read from disk at first use
    std::filesystem::path file;  // where the changes go, taken at each change
    std::uint64_t changes = 0;   // counted up by every change to the file's content
    std::uint64_t written = 0;   // the last change written out (or that failed to be)
    bool failing = false;        // a write failed and is in the journal; told again once one succeeds
    std::jthread writer;         // started at the first change; ends once everything is written
};

// A shot whose queue file could not be written, kept until it can be.
struct WaitingShot {
    std::filesystem::path image;
    std::string clinic_id;
    Shot shot;
    std::error_code error;  // of the last attempt
};

// Waiting shots kept in memory at the most, counted in their JPEG text; past it an image waits in
// the seen record only, to be read again at the next start.
inline constexpr std::size_t WAITING_BYTES = 64u << 20;

// Wakes the retry loop early: a shot started to wait for room on the disk.
struct RetryWake {
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
};

// Switching the bridge on and off: requests take effect in the order they were made.
struct Switching {
    std::timed_mutex mutex;
    std::uint64_t newest = 0;  // the latest request that took effect
};

// Images decoded at the same time. Each image keeps its own thread, but a burst of new files
// must not hold hundreds of decoded pictures in memory at once.
inline constexpr std::ptrdiff_t DECODE_SLOTS = 2;

// Shared state of the X-ray bridge, one per process.
struct XrayState {
    template <class T>
    struct Guarded {
        std::mutex mutex;
        T value{};
    };

    Guarded<std::unique_ptr<FolderWatcher>> watcher;  // empty while the bridge is stopped
    Guarded<std::deque<JournalEntry>> journal;        // newest first
    std::mutex deliver_lock;                          // one delivery at a time
    std::atomic<bool> retry_started{false};
    Guarded<std::vector<WaitingShot>> waiting;  // oldest first
    RetryWake retry_wake;
    // Queue files the server took that could not be removed: never sent again.
    mutable Guarded<std::set<std::filesystem::path>> sent;
    Switching switching;

    // Given by the program before the bridge starts.
    std::filesystem::path data_dir;
    std::function<bool()> notifications_on = [] { return true; };
    // Where deliveries go: the CRM server's endpoint in force, a local fake in tests.
    std::string api_url = crm_api_url();

    Timing timing;
    std::counting_semaphore<DECODE_SLOTS> decode_slots{DECODE_SLOTS};

    // Last, so that its writer has finished before anything it uses goes.
    SeenRecord seen;
};

// Starts the folder watcher at program start when the bridge is switched on.
void autostart(XrayState& state);

}  // namespace molarix::xray
