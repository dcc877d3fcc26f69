#pragma once

// The end of the process. Threads that live as long as the program sleep through `sleep_for`
// and mark their work with `Work`, so that the end wakes them and waits a short while for work
// in flight. Then the process ends without destroying its static objects (the log, the TLS
// library's state, tables), which a thread stuck in a slow exchange may still be using.

#include <chrono>
#include <functional>

namespace molarix::lifetime {

inline constexpr std::chrono::milliseconds EXIT_WAIT{2000};

// True once the program has begun to end.
bool ending();

// Sleeps for `wait`; false, at once, when the program ends meanwhile or has ended.
bool sleep_for(std::chrono::milliseconds wait);

// Work on the program's state in flight on this thread, for the object's lifetime.
class Work {
public:
    Work();
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
};

// Begins the end: wakes every sleeper and waits up to `bound` for the work in flight (once: a
// later call returns at once). Gives how many are still working.
int wind_down(std::chrono::milliseconds bound = EXIT_WAIT);

// A step for the very end, after the work in flight: giving up the single-instance lock,
// starting the next process. Steps run in the order they were added, each once.
void at_end(std::function<void()> step);

// Winds down (within `bound`), runs the end steps, then ends the process with `code`.
[[noreturn]] void end_process(int code, std::chrono::milliseconds bound = EXIT_WAIT);

}  // namespace molarix::lifetime
