#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/local_time.h"

namespace molarix::log {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t ROOM_AGAIN_BYTES = 64 * 1024;

struct Sink {
    std::mutex mutex;
    std::filesystem::path folder;
    std::string name;
    std::chrono::milliseconds retry_pause = RETRY_PAUSE;
    int fd = -1;
    std::uintmax_t size = 0;
    // While the file fails: why, when to try it again, how many lines it missed, and whether
    // its last line was cut in the middle.
    std::error_code failure;
    Clock::time_point retry_at{};
    std::uint64_t missed = 0;
    bool line_cut = false;
};

Sink& sink() {
    static Sink* s = new Sink;  // never destroyed: any thread may log until the process is gone
    return *s;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_line(Level level, std::string_view line) {
    return fmt::format("[{}][{}] {}\n", local_time::format(local_time::Clock::now(), "%Y-%m-%d %H:%M:%S"),
                       level_name(level), line);
}

void to_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::filesystem::path file_path(const Sink& s) { return s.folder / (s.name + ".log"); }

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_file(Sink& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

void fail(Sink& s, std::error_code why) {
    close_file(s);
    if (!s.failure)
        to_stdout(format_line(Level::Warn, fmt::format("log: {} cannot be written: {}; lines go to standard output only "
                                                       "until it can",
                                                       file_path(s).string(), why.message())));
    s.failure = why;
    s.retry_at = Clock::now() + s.retry_pause;
}

bool open_file(Sink& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.folder, ec);
    s.fd = ::open(file_path(s).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (s.fd < 0) {
        fail(s, last_error());
        return false;
    }
    struct stat st{};
    s.size = ::fstat(s.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
}

// The whole text, or the file is given up until its next try.
bool put(Sink& s, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(s.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (done > 0) s.line_cut = true;
            s.size += done;
            fail(s, n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    s.size += done;
    return true;
}

// Rolled-over files keep the ".log" ending so the diagnostics and pruning see them; they are never
// deleted here.
bool roll_over(Sink& s) {
    close_file(s);
    const std::string stamp = local_time::format(local_time::Clock::now(), "%Y-%m-%d_%H-%M-%S");
    std::error_code ec;
    for (int n = 0;; ++n) {
        const auto target = s.folder / (s.name + "." + stamp + (n ? "." + std::to_string(n) : "") + ".log");
        if (!std::filesystem::exists(target, ec)) {
            std::filesystem::rename(file_path(s), target, ec);
            break;
        }
    }
    return open_file(s);
}

// A full disk that has room again need not wait out the pause: the room is one call away. (Not
// so for a spent quota, which the disk's free space does not show.)
bool space_returned(const Sink& s) {
    if (s.failure != std::errc::no_space_on_device) return false;
    struct statvfs fs{};
    return ::statvfs(s.folder.c_str(), &fs) == 0 &&
           static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >= ROOM_AGAIN_BYTES;
}

// A file that failed is tried again once its pause is over; it first gets the end of its cut
// line and the count of the lines it missed.
bool file_ready(Sink& s) {
    if (s.fd >= 0) return true;
    if ((Clock::now() < s.retry_at && !space_returned(s)) || !open_file(s)) return false;
    if (!s.failure) return true;
    const std::string note =
        (s.line_cut ? "\n" : "") +
        format_line(Level::Warn, fmt::format("log: {} line(s) not written to this file ({})", s.missed,
                                             s.failure.message()));
    if (!put(s, note)) return false;
    s.line_cut = false;
    s.failure = {};
    s.missed = 0;
    return true;
}

}  // namespace

void init(const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds retry_pause) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    close_file(s);
    s.folder = folder;
    s.name = name;
    s.retry_pause = retry_pause;
    s.failure = {};
    s.missed = 0;
    s.line_cut = false;
    open_file(s);
}

std::filesystem::path current_file() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    return s.folder.empty() ? std::filesystem::path{} : file_path(s);
}

void write(Level level, std::string_view line) {
    if (level == Level::Debug) return;
    const std::string text = format_line(level, line);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    to_stdout(text);
    if (s.folder.empty()) return;
    if (!file_ready(s)) {
        ++s.missed;
        return;
    }
    if (s.size > 0 && s.size + text.size() > ROLL_OVER_BYTES && !roll_over(s)) {
        ++s.missed;
        return;
    }
    if (!put(s, text)) ++s.missed;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // The zero used at the end of the text lies outside the C1 range, so a trailing C2 byte is
        // copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02X}", u);
        } else if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls in UTF-8, CSI among them
            out += fmt::format("\\u{:04X}", next);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace molarix::log
