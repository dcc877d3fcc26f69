#pragma once

// Shared state of the microscope station, one per process: the one running stream and what the
// station needs to know of its surroundings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app_dirs.h"
#include "platform/child_process.h"

namespace molarix::microscope {

using Clock = std::chrono::system_clock;

// The running stream.
struct Running {
    std::optional<std::string> record_path;  // '/' as separator
    child::Child child;
    std::uint64_t id = 0;
    child::Fd stdin;  // kept for the stop request; empty once a stop took it
};

// Bounds of the station's waits; shorter only in tests.
struct Timing {
    std::chrono::milliseconds stop_grace{6000};    // "q" answered, or ffmpeg is killed
    std::chrono::milliseconds stop_poll{100};
    std::chrono::milliseconds end_settle{200};     // lets the error reader store ffmpeg's last lines
    std::chrono::milliseconds reap_bound{5000};    // ffmpeg closed its output but has not exited
    std::chrono::milliseconds snap_timeout{10000};
    std::chrono::milliseconds snap_poll{100};
    std::chrono::milliseconds probe_timeout{1500};
    std::chrono::milliseconds first_frame{10000};  // a stream that has written no frame by then has failed
};

struct StreamState {
    // Held for the whole of a start, so that two starts never both find the slot empty and the
    // program's end never misses a stream that is being started.
    std::mutex start_lock;
    bool closed = false;  // under start_lock: the program is ending, no stream may start
    mutable std::mutex running_lock;
    std::optional<Running> running;  // under running_lock
    std::atomic<std::uint64_t> next_id{0};
    // The id of the stream the last stop was asked for, 0 for none: a stream that ends by itself
    // while another one is being stopped, or after a newer start, never reads as stopped by the
    // user.
    std::atomic<std::uint64_t> stop_requested{0};
    // Snapshots being taken: not yet to be counted.
    mutable std::mutex unfinished_lock;
    mutable std::multiset<std::filesystem::path> unfinished;  // under unfinished_lock

    // Given by the program at start-up; tests point them elsewhere.
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::vector<std::filesystem::path>> ffmpeg_paths;  // replaces the usual candidates
    std::function<std::optional<std::filesystem::path>()> desktop = app_dirs::desktop;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Timing timing;

    bool is_running() const {
        std::lock_guard lock(running_lock);
        return running.has_value();
    }
};

// Points the station at the program's data folder and installation before the first command.
void prepare(StreamState& state, std::filesystem::path data_dir);

// Stops a running stream gracefully, killing ffmpeg after a bound; blocks up to about 6 s.
void stop_stream(StreamState& state);

// For the program's end: refuses every later start, lets a start in progress finish, then stops
// the stream as stop_stream does.
void shut_down(StreamState& state);
// The same without waiting: true when no stream runs or is being started, and none ever will.
bool close_if_idle(StreamState& state);

}  // namespace molarix::microscope
