#pragma once

// Child processes started from an argument list, never through a shell. A child gets its three
// standard streams and nothing else of ours: every other descriptor is closed in it, whatever its
// flags (the web engine and the libraries open theirs without close-on-exec). Each child leads a
// process group of its own, so a kill reaches what it started in turn. Every child is reaped, by
// its owner or, failing that, by the destructor (which kills it first).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molarix::child {

// An owned file descriptor: closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void close();

    // The whole of `bytes`, retrying short writes; the system's error text on failure.
    std::expected<void, std::string> write_all(std::string_view bytes) const;

private:
    int fd_ = -1;
};

// Reads lines through its own buffer. Bytes that are not UTF-8 are kept as they came: the
// caller decides what to do with them. A line longer than the cap is cut there and the rest of
// it dropped, so a child that never ends a line cannot grow our memory.
class LineReader {
public:
    static constexpr std::size_t BUFFER = 8 * 1024;
    static constexpr std::size_t LINE_CAP = 64 * 1024;

    explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
    // The next line without its line ending; nothing once the other end closed or a read failed.
    // Blocks: run it on a thread of its own.
    std::optional<std::string> next();

private:
    Fd fd_;
    char buffer_[BUFFER];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
};

// Inherit passes on our own stream of that number.
enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::string program;  // a path, or a bare name looked up through PATH
    std::vector<std::string> args;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // A session of its own instead of only a group: for a process that outlives us.
    bool new_session = false;
};

struct Exit {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The piped streams; each can be taken once.
    Fd take_stdin() { return std::move(in_); }
    Fd take_stdout() { return std::move(out_); }
    Fd take_stderr() { return std::move(err_); }

    // Without blocking: nothing while the child runs.
    std::expected<std::optional<Exit>, std::string> try_wait();
    // Waits up to `bound`, then kills the child and reaps it.
    std::expected<Exit, std::string> wait_for(std::chrono::milliseconds bound);
    // SIGKILL to the child's whole group; the child still has to be reaped.
    std::expected<void, std::string> kill();
    // Lets the child go on after us: it is neither killed nor reaped here any more.
    void release();

private:
    friend std::expected<Child, std::string> spawn(const Command& command);
    void reap_on_drop();
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    Fd in_, out_, err_;
};

// Starts the command with this process's environment; SIGPIPE is ignored here from the first
// call on (a child that stops reading must not kill us) and set back to its default in the child.
std::expected<Child, std::string> spawn(const Command& command);

// The bytes available on a non-blocking descriptor, appended to `into`; false once the other end
// closed.
bool drain(const Fd& fd, std::string& into);
void set_nonblocking(const Fd& fd);

}  // namespace molarix::child
