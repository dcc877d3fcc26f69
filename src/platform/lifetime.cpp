#include "platform/lifetime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace molarix::lifetime {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;
    bool wound_down = false;
    int working = 0;
    std::vector<std::function<void()>> end_steps;
};

State& state() {
    static State* s = new State;  // never destroyed: sleepers may still wait on it at the end
    return *s;
}

}  // namespace

bool ending() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.ending;
}

bool sleep_for(std::chrono::milliseconds wait) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return !s.changed.wait_for(lock, wait, [&] { return s.ending; });
}

Work::Work() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.working;
}

Work::~Work() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    --s.working;
    // Sleepers wait on this variable too, so waking a single waiter could miss end_process and
    // leave it waiting out its bound.
    s.changed.notify_all();
}

int wind_down(std::chrono::milliseconds bound) {
    State& s = state();
    int left = 0;
    {
        std::unique_lock lock(s.mutex);
        s.ending = true;
        s.changed.notify_all();
        if (s.wound_down) return s.working;
        s.changed.wait_for(lock, bound, [&] { return s.working == 0; });
        s.wound_down = true;
        left = s.working;
    }
    if (left > 0) log::warn("exit: {} background task(s) still running after {} ms, ending without them", left, bound.count());
    return left;
}

void at_end(std::function<void()> step) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.end_steps.push_back(std::move(step));
}

void end_process(int code, std::chrono::milliseconds bound) {
    wind_down(bound);
    State& s = state();
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(s.mutex);
        steps.swap(s.end_steps);
    }
    for (const auto& step : steps) step();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace molarix::lifetime
