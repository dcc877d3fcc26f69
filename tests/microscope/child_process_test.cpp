#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace molarix::child {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(Fd fd) {
    LineReader reader(std::move(fd));
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    return lines;
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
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
    EXPECT_FALSE(*child->try_wait());
    auto in = child->take_stdin();
    ASSERT_TRUE(in.write_all("q\n"));
    in.close();
    EXPECT_EQ(lines_of(child->take_stdout()), std::vector<std::string>{"got q"});
    EXPECT_EQ(lines_of(child->take_stderr()), std::vector<std::string>{"oops"});
    const auto exit = child->wait_for(5s);
    EXPECT_EQ(exit->code, 7);
    // Writing to a child that is gone is an error, not the end of this process.
    auto gone = spawn({.program = "true", .in = Stdio::Pipe});
    auto gone_in = gone->take_stdin();
    (void)gone->wait_for(5s);
    EXPECT_FALSE(gone_in.write_all(std::string(1 << 20, 'x')));
}

TEST(ChildProcess, MissingProgramAndBoundedWait) {
    EXPECT_EQ(spawn({.program = "/no/such/ffmpeg"}).error(), "No such file or directory");
    EXPECT_EQ(spawn({.program = "no-such-program-anywhere"}).error(), "No such file or directory");

    auto child = spawn({.program = "sleep", .args = {"30"}});
    const auto asked = std::chrono::steady_clock::now();
    const auto exit = child->wait_for(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(exit->signal, 9);
}

TEST(ChildProcess, AnEmptyHandleSignalsAndReapsNothing) {
    auto child = spawn({.program = "sleep", .args = {"30"}});
    Child moved = std::move(*child);
    EXPECT_FALSE(child->kill());
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(*moved.try_wait());  // still ours, still running
}

TEST(ChildProcess, OurPipesStayOutOfOtherChildren) {
    // What a child holds besides its three streams: anything the test runner left us, and the shell's own.
    const auto open_fds = [] {
        auto probe = spawn({.program = "sh",
                            .args = {"-c", "for n in 3 4 5 6 7 8 9 10 11 12; do [ -e /proc/self/fd/$n ] && echo $n; done; true"},
                            .out = Stdio::Pipe});
        auto found = lines_of(probe->take_stdout());
        (void)probe->wait_for(5s);
        return found;
    };
    const auto before = open_fds();
    auto holder = spawn({.program = "sleep", .args = {"30"}, .in = Stdio::Pipe, .out = Stdio::Pipe});
    EXPECT_EQ(open_fds(), before);
}

TEST(LineReader, LongLinesAreCutAndALastLineKept) {
    auto child = spawn({.program = "sh", .args = {"-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; printf tail"},
                        .out = Stdio::Pipe});
    const auto lines = lines_of(child->take_stdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(LineReader::LINE_CAP, 'x'));
    EXPECT_EQ(lines[1], "tail");
}

}  // namespace
}  // namespace molarix::child
