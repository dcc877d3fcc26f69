/*
 * Starts programs with posix_spawn, ties their standard streams to pipes and collects how they
 * ended. spawn hands back a Child holding our pipe ends and the process id; the caller takes the
 * ends out and reads them line by line with LineReader, or with drain after set_nonblocking. Once
 * the child is reaped its result stays in exit_, and from then on nothing waits for or signals
 * pid_, because the system may give that id to another process.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace molarix::child {
namespace {

constexpr auto WAIT_POLL = std::chrono::milliseconds(10);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The setting holds for the whole process. A write to a pipe whose reader has gone then fails with
// EPIPE, which write_all returns as an error.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct PipePair {
    Fd read, write;
};

std::expected<PipePair, std::string> make_pipe() {
    int fds[2];
    // The flag is set in the same step that creates the pipe, so a program started from another
    // thread at that moment cannot inherit an end and hold off end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// A child ended by a signal leaves code empty, so success() is false for it.
Exit decode(int status) {
    Exit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak; release() then leaves the
        // other object at -1, so only one of them closes the number.
        close();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> Fd::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Builds a line from as many reads as it takes; bytes after the line feed wait between begin_ and
// end_ for the next call. An empty line comes back as an empty string, not as nothing.
std::optional<std::string> LineReader::next() {
    std::string line;
    bool cut = false;
    for (;;) {
        for (std::size_t i = begin_; i < end_; ++i) {
            if (buffer_[i] != '\n') continue;
            if (!cut) line.append(buffer_ + begin_, std::min(i - begin_, LINE_CAP - line.size()));
            begin_ = i + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!cut) {
            line.append(buffer_ + begin_, std::min(end_ - begin_, LINE_CAP - line.size()));
            // With full reads, a line of 70,000 bytes reaches the cap of 65,536 after eight
            // buffers of 8,192. From then on bytes are only skipped until the line feed, so the
            // next line still starts in the right place.
            cut = line.size() >= LINE_CAP;
        }
        begin_ = end_ = 0;
        if (done_) break;
        const ssize_t n = ::read(fd_.get(), buffer_, BUFFER);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            done_ = true;
            break;
        }
        end_ = static_cast<std::size_t>(n);
    }
    if (line.empty()) return std::nullopt;
    return line;  // the last line, without a line feed
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_(other.exit_), in_(std::move(other.in_)), out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Without this the child held until now would run on with nobody to reap it.
        reap_on_drop();
        pid_ = std::exchange(other.pid_, -1);
        exit_ = other.exit_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { reap_on_drop(); }

// With pid_ at -1 the destructor leaves the process alone, and try_wait answers ECHILD. Streams
// already taken out stay open with their new owner.
void Child::release() {
    pid_ = -1;
    in_.close();
    out_.close();
    err_.close();
}

// Waits without a bound after the kill. An empty, released or already reaped Child returns at
// once.
void Child::reap_on_drop() {
    if (pid_ <= 0 || exit_) return;
    (void)kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Callers test two layers: an error, or a value that is empty while the child runs. The stored
// result answers later calls, since a second waitpid for the same child would fail.
std::expected<std::optional<Exit>, std::string> Child::try_wait() {
    if (exit_) return exit_;
    if (pid_ <= 0) return std::unexpected(errno_text(ECHILD));
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno_text(errno));
    if (got == 0) return std::nullopt;
    exit_ = decode(status);
    return exit_;
}

// Polls before looking at the clock, so a bound of zero still finds a child that has already
// ended. With 25 ms the polls fall at about 0, 10, 20 and 30 ms, and the last one leads to the
// kill.
std::expected<Exit, std::string> Child::wait_for(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto polled = try_wait();
        if (!polled) return std::unexpected(polled.error());
        if (*polled) return **polled;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kill();
            // The child may have ended by itself just before the kill, so the result is decoded
            // from its real status, not assumed to be SIGKILL.
            int status = 0;
            pid_t got;
            do {
                got = ::waitpid(pid_, &status, 0);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return std::unexpected(errno_text(errno));
            exit_ = decode(status);
            return *exit_;
        }
        std::this_thread::sleep_for(WAIT_POLL);
    }
}

std::expected<void, std::string> Child::kill() {
    if (exit_) return {};
    // Never -1 or 0: those would signal every process we may reach, or our whole group.
    if (pid_ <= 0) return std::unexpected(errno_text(ESRCH));
    // Until it is reaped the child's id, and so its group's, cannot be given to anyone else.
    if (::kill(-pid_, SIGKILL) == 0) return {};
    // Reached when the group could not be signalled, for instance because the child moved to
    // another one; then the child alone is killed.
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno_text(errno));
    return {};
}

// Until pid_ is set at the end, the Child owns nothing but pipe ends, so each early return closes
// them and kills nothing.
std::expected<Child, std::string> spawn(const Command& command) {
    ignore_sigpipe();
    SpawnSetup setup;
    Child child;
    // The child's ends stay open here until posix_spawn has copied them.
    Fd child_ends[3];
    const Stdio modes[3] = {command.in, command.out, command.err};
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == Stdio::Inherit) continue;
        if (modes[stream] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
            continue;
        }
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        Fd& ours = stream == 0 ? child.in_ : stream == 1 ? child.out_ : child.err_;
        ours = std::move(stream == 0 ? pipe->write : pipe->read);
        // Our copy closes when spawn returns; a write end left open here would keep the reader
        // from ever seeing end of file.
        child_ends[stream] = std::move(stream == 0 ? pipe->read : pipe->write);
        // dup2 onto 0, 1 or 2 leaves the copy without close-on-exec.
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
    }
    // Runs after the dup2s above, in the child only.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // An ignored signal stays ignored across exec, so the child needs SIGPIPE reset explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    sigset_t none;
    // The child would otherwise inherit the signals blocked in the calling thread.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Both branches make the child the leader of a group whose id is its own pid (0 means just
    // that), which kill() relies on when it signals -pid_.
    if (command.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    // The pointers borrow from command, which must stay unchanged until the spawn call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // "ls" is looked up through PATH, while "./ls" is used as it stands.
    const bool search = command.program.find('/') == std::string::npos;
    pid_t pid = -1;
    const int made = search ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                            : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // The error number is the call's result, not errno.
    if (made != 0) return std::unexpected(errno_text(made));
    child.pid_ = pid;
    return child;
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// True means that nothing more is waiting for now. A read error other than an interruption also
// gives false, so callers cannot tell it from a closed end. On a blocking descriptor this would
// wait for more data instead of returning.
bool drain(const Fd& fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace molarix::child
