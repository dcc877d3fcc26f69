/*
 * Runs small real programs such as sh, sleep and printf to check how children are started, fed,
 * read, waited for and killed. A test spawns a child, takes the pipe ends it asked for and usually
 * reads them to the end before it looks at the exit status. The long sleeps are never meant to
 * finish: time limits well below them show that a wait or a kill really cut them short.
 * Descriptors are inspected through /proc, which ties that test to Linux.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace molarix::child {
namespace {

using namespace std::chrono_literals;

// Takes over the descriptor and blocks until each process holding the write end has closed it, so
// a forgotten copy of that end would make the caller hang.
std::vector<std::string> lines_of(Fd fd) {
    LineReader reader(std::move(fd));
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    return lines;
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
    // printf repeats its format for each argument, giving one line apiece. The variable and the
    // semicolon come back unchanged, which shows that no shell sits in between.
    auto child = spawn({.program = "/usr/bin/printf", .args = {"%s\\n", "a b", "'q'", "$HOME", "; rm -rf x"},
                        .out = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(lines_of(child->take_stdout()), (std::vector<std::string>{"a b", "'q'", "$HOME", "; rm -rf x"}));
    EXPECT_TRUE(child->wait_for(5s)->success());
}

TEST(ChildProcess, PipesBothWaysAndExitCode) {
    auto child = spawn({.program = "sh", .args = {"-c", "read l; echo \"got $l\"; echo oops >&2; exit 7"},
                        .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    // The shell is still blocked in read, as nothing has been written yet. The call itself
    // succeeds and the status inside it is empty, hence the dereference.
    EXPECT_FALSE(*child->try_wait());
    auto in = child->take_stdin();
    ASSERT_TRUE(in.write_all("q\n"));
    in.close();
    // Reading one stream after the other is fine only because both outputs are tiny; a child that
    // filled the error pipe meanwhile would block.
    EXPECT_EQ(lines_of(child->take_stdout()), std::vector<std::string>{"got q"});
    EXPECT_EQ(lines_of(child->take_stderr()), std::vector<std::string>{"oops"});
    const auto exit = child->wait_for(5s);
    EXPECT_EQ(exit->code, 7);
    // Writing to a child that is gone is an error, not the end of this process.
    auto gone = spawn({.program = "true", .in = Stdio::Pipe});
    auto gone_in = gone->take_stdin();
    (void)gone->wait_for(5s);
    // The child was waited for first, so the reading end is gone and the write fails instead of
    // settling in the pipe's buffer.
    EXPECT_FALSE(gone_in.write_all(std::string(1 << 20, 'x')));
}

TEST(ChildProcess, MissingProgramAndBoundedWait) {
    // A program that cannot be started is reported by spawn itself, for a path and for a bare name
    // alike, not later through an exit code.
    EXPECT_EQ(spawn({.program = "/no/such/ffmpeg"}).error(), "No such file or directory");
    EXPECT_EQ(spawn({.program = "no-such-program-anywhere"}).error(), "No such file or directory");

    auto child = spawn({.program = "sleep", .args = {"30"}});
    const auto asked = std::chrono::steady_clock::now();
    // When the limit passes, the child is killed and reaped, so the caller gets a status with
    // signal 9 and not an empty result.
    const auto exit = child->wait_for(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(exit->signal, 9);
}

TEST(ChildProcess, AnEmptyHandleSignalsAndReapsNothing) {
    auto child = spawn({.program = "sleep", .args = {"30"}});
    Child moved = std::move(*child);
    // A moved-from handle must not pass a leftover number to kill, where 0 means the caller's own
    // process group and -1 every process it may signal.
    EXPECT_FALSE(child->kill());
    // Here the outer result is the failure, unlike the running child below, whose query succeeds
    // with an empty status.
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(*moved.try_wait());  // still ours, still running
}

// The descriptors a child holds ("number target"), read from outside while it runs.
std::vector<std::string> descriptors_of_child(Stdio in, Stdio out) {
    // The error stream is a pipe in both uses, so entry 2 is known and only the first two vary.
    auto child = spawn({.program = "sleep", .args = {"30"}, .in = in, .out = out, .err = Stdio::Pipe});
    std::this_thread::sleep_for(50ms);  // past the exec
    std::vector<std::string> found;
    const auto folder = std::filesystem::path("/proc") / std::to_string(child->pid()) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        found.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path()).string());
    // Directory order is not defined, and the checks go by position.
    std::ranges::sort(found);
    return found;
}

TEST(ChildProcess, AChildHoldsItsThreeStreamsAndNothingElse) {
    // Left inheritable on purpose, as a library's or the web engine's descriptors may be.
    const int ours = ::open("/dev/zero", O_RDONLY);
    // Descriptors 0 to 2 must already be open here, or this file would have taken one of their
    // numbers and been passed on as a standard stream.
    ASSERT_GE(ours, 3);
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // Our ends of this child's pipes are open while the next one starts. If that one inherited the
    // write end, closing ours would no longer give the holder an end of input.
    auto holder = spawn({.program = "sleep", .args = {"30"}, .in = Stdio::Pipe, .out = Stdio::Pipe});

    const auto fds = descriptors_of_child(Stdio::Null, Stdio::Pipe);
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0], "0 /dev/null");
    EXPECT_TRUE(fds[1].starts_with("1 pipe:[")) << fds[1];
    EXPECT_TRUE(fds[2].starts_with("2 pipe:[")) << fds[2];

    // Passed-on streams are ours, the same files.
    const auto inherited = descriptors_of_child(Stdio::Inherit, Stdio::Inherit);
    ASSERT_EQ(inherited.size(), 3u) << ::testing::PrintToString(inherited);
    for (int n = 0; n < 2; ++n) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(n);
        // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(inherited[static_cast<std::size_t>(n)], std::to_string(n) + " " + target);
    }
    ::close(ours);
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST(ChildProcess, AKillReachesWhatTheChildStarted) {
    // A wrapper as packaging scripts write them: the real program runs as its child, on our pipe.
    auto wrapper = spawn({.program = "sh", .args = {"-c", "sleep 30; echo never"}, .out = Stdio::Pipe});
    ASSERT_TRUE(wrapper);
    // The child leads a process group of its own, so one signal to the group reaches its
    // descendants without touching the tests.
    EXPECT_EQ(::getpgid(wrapper->pid()), wrapper->pid());
    std::this_thread::sleep_for(100ms);  // the shell has started its sleep
    const auto asked = std::chrono::steady_clock::now();
    // Both processes have to die. With only the shell gone, the sleep would hold the pipe open for
    // 30 seconds; with only the sleep gone, the shell would go on to print "never".
    ASSERT_TRUE(wrapper->kill());
    // The pipe ends only once the grandchild is gone too.
    EXPECT_TRUE(lines_of(wrapper->take_stdout()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(wrapper->wait_for(5s)->signal, SIGKILL);
}

TEST(ChildProcess, AReleasedChildOutlivesItsHandle) {
    pid_t pid = -1;
    {
        auto child = spawn({.program = "sleep", .args = {"30"}, .new_session = true});
        ASSERT_TRUE(child);
        pid = child->pid();
        // A session leader's session id equals its process id, which confirms the new session.
        EXPECT_EQ(::getsid(pid), pid);
        // From here on the handle neither kills nor reaps, so the test does both itself at the
        // end.
        child->release();
    }
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(LineReader, LongLinesAreCutAndALastLineKept) {
    auto child = spawn({.program = "sh", .args = {"-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; printf tail"},
                        .out = Stdio::Pipe});
    // The first line has 200000 bytes. What exceeds the cap is dropped up to the newline, not
    // handed out as further lines, which is why exactly two come back.
    const auto lines = lines_of(child->take_stdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(LineReader::LINE_CAP, 'x'));
    EXPECT_EQ(lines[1], "tail");
}

}  // namespace
}  // namespace molarix::child
