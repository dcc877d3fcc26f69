#include "platform/lifetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace molarix::lifetime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Were static objects destroyed at the end, the exit code would be this one's.
struct FailsWhenDestroyed {
    ~FailsWhenDestroyed() { _exit(99); }
};

void loop_until_the_end() {
    static FailsWhenDestroyed guard;
    std::thread([] {
        // `sleep_for` returns false once the end begins, which is what ends this loop.
        while (sleep_for(1h)) {
        }
    }).detach();
}

// Starts a thread that holds a Work for `busy`; returns once it holds it.
void work_for(std::chrono::milliseconds busy) {
    std::promise<void> started;
    std::thread([busy, &started] {
        const Work in_flight;
        started.set_value();
        std::this_thread::sleep_for(busy);  // a peer that answers late, or never
    }).detach();
    started.get_future().wait();
}

void stuck_in_work() {
    static FailsWhenDestroyed guard;
    work_for(1h);
}

void work_that_ends_soon() { work_for(200ms); }

TEST(Lifetime, SleepLastsItsTimeWhileTheProgramRuns) {
    const auto start = Clock::now();
    EXPECT_TRUE(sleep_for(50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_FALSE(ending());
}

TEST(LifetimeDeathTest, TheEndWakesSleepersAndEndsWithinItsBound) {
    // This style runs the test binary anew for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*background)();
        std::chrono::milliseconds bound;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"a sleeping loop ends at once", loop_until_the_end, 10s, 0ms},
        {"work in flight is waited for", work_that_ends_soon, 10s, 150ms},
        {"stuck work is left after the bound", stuck_in_work, 300ms, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        // Code 7 comes from `end_process`; 99 would mean that the guard's destructor ran.
        EXPECT_EXIT(
            {
                c.background();
                end_process(7, c.bound);
            },
            testing::ExitedWithCode(7), "");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        // The time includes starting the child, hence the slack. In the first two cases 3 s is
        // still far below the 10 s bound, so waiting the bound out would fail.
        EXPECT_LT(took, c.at_least + 3s);
    }
}

// The end steps (the lock given up, the next process started) come only after the work in
// flight, in the order they were added; a later wind-down does not wait again.
TEST(LifetimeDeathTest, EndStepsRunAfterTheWorkInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> started;
            std::thread([&started] {
                const Work in_flight;
                started.set_value();
                std::this_thread::sleep_for(200ms);
                std::fputs("work done\n", stderr);
            }).detach();
            started.get_future().wait();
            at_end([] { std::fputs("first step\n", stderr); });
            at_end([] { std::fputs("second step\n", stderr); });
            EXPECT_EQ(wind_down(10s), 0);
            EXPECT_TRUE(ending());
            end_process(3, 10s);
        },
        testing::ExitedWithCode(3), "work done\nfirst step\nsecond step\n");
}

}  // namespace
}  // namespace molarix::lifetime
