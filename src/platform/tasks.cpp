#include "platform/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/lifetime.h"
#include "platform/log.h"

namespace molarix::tasks {
namespace {

// Task commands may wait for a dialog or the network for a long time; the bound only keeps a
// runaway page from making thousands of threads.
constexpr int MAX_THREADS = 64;
constexpr auto IDLE_EXIT = std::chrono::seconds(30);

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int threads = 0;
    int idle = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: workers may outlive static destruction
    return *p;
}

void worker() {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    for (;;) {
        ++p.idle;
        const bool woke = p.wake.wait_for(lock, IDLE_EXIT, [&] { return !p.queue.empty(); });
        --p.idle;
        if (!woke) {
            --p.threads;
            return;
        }
        auto work = std::move(p.queue.front());
        p.queue.pop_front();
        lock.unlock();
        try {
            const lifetime::Work in_flight;
            work();
        } catch (const std::exception& e) {
            log::error("task failed: {}", e.what());
        } catch (...) {
            log::error("task failed");
        }
        lock.lock();
    }
}

}  // namespace

void spawn(std::function<void()> work) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.queue.push_back(std::move(work));
    if (p.idle > static_cast<int>(p.queue.size()) - 1) {
        p.wake.notify_one();
        return;
    }
    if (p.threads < MAX_THREADS) {
        ++p.threads;
        std::thread(worker).detach();
    } else {
        p.wake.notify_one();
    }
}

}  // namespace molarix::tasks
