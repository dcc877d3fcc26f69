#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "platform/folder_watcher.h"
#include "platform/origin.h"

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
};

// Images seen by the watcher whose shots are not queued yet, by path: kept on disk so that an
// image caught mid-way by the end of the program is taken up at the next start.
struct SeenImage {
    bool tried_again = false;  // taken up once already after a start: not a second time
    bool busy = false;         // an image thread of this process has it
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
    Guarded<std::optional<std::map<std::string, SeenImage>>> seen;  // read from disk at first use

    // Given by the program before the bridge starts.
    std::filesystem::path data_dir;
    std::function<bool()> notifications_on = [] { return true; };
    // Where deliveries go: the CRM server's endpoint in force, a local fake in tests.
    std::string api_url = crm_api_url();

    Timing timing;
    std::counting_semaphore<DECODE_SLOTS> decode_slots{DECODE_SLOTS};
};

// Starts the folder watcher at program start when the bridge is switched on.
void autostart(XrayState& state);

}  // namespace molarix::xray
