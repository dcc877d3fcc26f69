// The job poller's rhythm against the fake CRM server, with the sleeps handed to the test.

#include <gtest/gtest.h>

#include "fixture.h"
#include "terminal/poller.h"

namespace molarix::terminal {
namespace {

using fakes::Reply;
using std::chrono::seconds;

// The loop runs on the test's thread without real sleeping: the wait callback records each
// requested wait and returns false to end the loop after the given number of rounds. Drains are
// merely counted.
class Poller : public testing::WithCrm {
protected:
    // Runs the loop for `polls` rounds; gives the waits it asked for.
    std::vector<seconds> run(int polls) {
        std::vector<seconds> waits;
        poller::run(
            state, http(state), [this](TerminalState&, const ServerClient&) { ++drains; },
            [&](seconds wait) {
                waits.push_back(wait);
                return static_cast<int>(waits.size()) < polls;
            });
        return waits;
    }
    int drains = 0;
};

TEST_F(Poller, WithoutADeviceKeyItOnlyLooksForOneEveryMinute) {
    EXPECT_EQ(run(3), (std::vector<seconds>{seconds(60), seconds(60), seconds(60)}));
    EXPECT_TRUE(crm.received().empty());
}

TEST_F(Poller, WaitsByTheAnswerAndDrainsOnlyOnPendingTrue) {
    seal(Secret::DeviceKey, testing::DEVICE_KEY);
    // One answer for each round, matched by position with the waits below. 503 and 429 give 10
    // seconds, 401 and 404 give 60, and a 200 gives 3 whatever its body holds, even text that is
    // not JSON.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {503, "{}"}, {429, "{}"}, {401, "{}"}, {404, R"({"error":"x"})"}, {200, R"({"pending":"true"})"},
             {200, R"({"pending":1})"}, {200, "not json"}, {200, R"({"pending":true})"}, {200, R"({"pending":false})"}})
        crm.script(Reply(status, body));
    EXPECT_EQ(run(9), (std::vector<seconds>{seconds(10), seconds(10), seconds(60), seconds(60), seconds(3), seconds(3),
                                            seconds(3), seconds(3), seconds(3)}));
    // Only the boolean true starts a drain; the text "true" and the number 1 do not.
    EXPECT_EQ(drains, 1);
    const auto got = crm.received();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0].query, "action=attendance_terminal_job_poll");
    EXPECT_EQ(got[0].body, "{}");
    EXPECT_EQ(got[0].header("X-Attendance-Terminal"), testing::DEVICE_KEY);
}

TEST_F(Poller, AServerThatDoesNotAnswerIsOffline) {
    seal(Secret::DeviceKey, testing::DEVICE_KEY);
    // Nothing is expected to listen on port 1, so the connection fails and the wait matches that
    // of a 503.
    state.api_url = "https://127.0.0.1:1/api.php";
    EXPECT_EQ(run(2), (std::vector<seconds>{seconds(10), seconds(10)}));
}

}  // namespace
}  // namespace molarix::terminal
