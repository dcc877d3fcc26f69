#include "microscope/media.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "microscope/disk.h"
#include "microscope/ffmpeg.h"
#include "microscope/secrets.h"
#include "microscope/settings.h"
#include "platform/local_time.h"
#include "platform/net.h"
#include "platform/shell.h"
#include "platform/utf8.h"

namespace molarix::microscope {
namespace {

// ffmpeg's error output is kept only as far back as its last line can reach.
constexpr std::size_t SNAP_ERROR_KEEP = 16 * 1024;
// A camera frame as a high-quality JPEG, with room to spare.
constexpr std::uintmax_t SNAP_ROOM = 2 * 1024 * 1024;

// Trailing line breaks go first, or the result would be empty: "a\nb\n" gives "b". Text without a
// break is returned whole.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto cut = text.find_last_of("\r\n");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// An IPv6 literal without its brackets, as the resolver takes it.
std::string bare(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

void keep_tail(std::string& text) {
    // The front is dropped, because the last line is the part that gets reported.
    if (text.size() > SNAP_ERROR_KEEP) text.erase(0, text.size() - SNAP_ERROR_KEEP);
}

// What tells a file that ffmpeg wrote to from one it left alone.
struct Identity {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {.exists = true,
            .inode = st.st_ino,
            .size = st.st_size,
            .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A snapshot being taken, kept out of today's counts until it is finished.
class Unfinished {
public:
    Unfinished(const StreamState& state, std::filesystem::path file) : state_(state) {
        std::lock_guard lock(state_.unfinished_lock);
        at_ = state_.unfinished.insert(std::move(file));
    }
    ~Unfinished() {
        std::lock_guard lock(state_.unfinished_lock);
        state_.unfinished.erase(at_);
    }
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;

private:
    const StreamState& state_;
    std::multiset<std::filesystem::path>::iterator at_;
};

// One run of ffmpeg for the snapshot; the page's text when it gave no picture.
std::expected<void, std::string> take_snapshot(const StreamState& state, std::string_view source,
                                               const std::filesystem::path& file) {
    auto command = ffmpeg_command(state, snapshot_args(source, file));
    command.err = child::Stdio::Pipe;
    auto child = child::spawn(command);
    if (!child) return std::unexpected(fmt::format("Не удалось запустить ffmpeg: {}", child.error()));
    const auto err = child->take_stderr();
    child::set_nonblocking(err);

    // The error pipe is drained while waiting, so a talkative ffmpeg never stalls on it.
    std::string errors;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        child::drain(err, errors);
        keep_tail(errors);
        auto polled = child->try_wait();
        if (!polled) return std::unexpected(polled.error());
        if (*polled) {
            child::drain(err, errors);
            if ((*polled)->success() && identity(file).size > 0) return {};
            return std::unexpected("Камера не отдала кадр. " +
                                   mask(utf8::lossy(last_line(errors)), camera_secrets(source)));
        }
        if (std::chrono::steady_clock::now() - started > state.timing.snap_timeout) {
            (void)child->kill();
            return std::unexpected(std::string("Камера не ответила за 10 секунд"));
        }
        std::this_thread::sleep_for(state.timing.snap_poll);
    }
}

}  // namespace

nlohmann::ordered_json TodayMedia::to_json() const { return {{"snaps", snaps}, {"videos", videos}}; }

nlohmann::ordered_json NetStatus::to_json() const {
    // tool_missing is written as null when ffmpeg was found, so the key is present either way.
    return {{"camera", camera},
            {"internet", internet},
            {"tool_missing", tool_missing ? nlohmann::ordered_json(*tool_missing) : nlohmann::ordered_json(nullptr)}};
}

std::expected<std::filesystem::path, std::string> today_dir(const StreamState& state) {
    const auto desktop = state.desktop();
    if (!desktop) return std::unexpected(std::string("Не найдена папка «Рабочий стол»"));
    // The date is read on each call, so a program left running moves to a new folder after
    // midnight.
    return *desktop / "Microscope" / local_time::format(state.now(), "%Y-%m-%d");
}

std::expected<std::filesystem::path, std::string> today_subdir(const StreamState& state, std::string_view name) {
    auto dir = today_dir(state);
    if (!dir) return dir;
    auto sub = *dir / std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(sub, ec);
    if (ec) return std::unexpected(desktop_fault_text(ec));
    return sub;
}

std::string timed_name(const StreamState& state, std::string_view prefix, std::string_view ending) {
    return fmt::format("{}_{}.{}", prefix, local_time::format(state.now(), "%H-%M-%S"), ending);
}

std::uint64_t count_files(const std::filesystem::path& folder, std::string_view ending,
                          const std::set<std::filesystem::path>& skip) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (utf8::lossy(it->path().filename().native()).ends_with(ending) && !skip.contains(it->path())) ++count;
    }
    return count;
}

std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = address.substr(scheme_end + 3);
    if (const auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
    // The path and query are cut off first, so that an '@' or ':' inside them is not taken for
    // part of the host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // A camera's user name and password are no part of the host to connect to.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::uint16_t fallback = address.starts_with("https") || address.starts_with("rtmps") ? 443 : 80;
    const auto colon = authority.rfind(':');
    // An authority ending in ']' is an IPv6 literal without a port; its last colon belongs to the
    // address.
    if (colon == std::string_view::npos || authority.ends_with(']')) return std::pair{bare(authority), fallback};
    std::string_view digits = authority.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Five digits at most keep the sum far from overflow; 99999 still gets through here and is
    // refused by the range check below.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return std::pair{bare(authority.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::expected<std::string, std::string> snap(const StreamState& state, std::string_view source) {
    if (auto missing = ffmpeg_missing(state)) return std::unexpected(std::move(*missing));
    auto folder = today_subdir(state, SNAPS_FOLDER);
    if (!folder) return std::unexpected(folder.error());
    if (auto fault = desktop_fault(*folder, SNAP_ROOM)) return std::unexpected(std::move(*fault));
    const auto file = *folder / timed_name(state, "snap", "jpg");

    const Unfinished taking(state, file);
    const Identity before = identity(file);
    auto taken = take_snapshot(state, source, file);
    if (taken) return utf8::lossy(file.native());
    // What ffmpeg began and did not finish is no snapshot; an earlier one it never touched stays.
    if (identity(file) != before) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    if (auto fault = desktop_fault(*folder, 0)) return std::unexpected(std::move(*fault));
    return std::unexpected(std::move(taken.error()));
}

std::expected<TodayMedia, std::string> today(const StreamState& state) {
    const auto dir = today_dir(state);
    if (!dir) return std::unexpected(dir.error());
    // Only finished files count: not a snapshot being taken nor the recording under way.
    std::set<std::filesystem::path> unfinished;
    {
        std::lock_guard lock(state.unfinished_lock);
        unfinished.insert(state.unfinished.begin(), state.unfinished.end());
    }
    {
        std::lock_guard lock(state.running_lock);
        if (state.running && state.running->record_path) unfinished.emplace(*state.running->record_path);
    }
    return TodayMedia{.snaps = count_files(*dir / std::string(SNAPS_FOLDER), ".jpg", unfinished),
                      .videos = count_files(*dir / std::string(VIDEOS_FOLDER), ".mp4", unfinished)};
}

std::expected<void, std::string> open_folder(const StreamState& state) {
    const auto dir = today_dir(state);
    if (!dir) return std::unexpected(dir.error());
    // The folder is made first so that there is something to open on a day without pictures.
    if (auto made = make_dirs(*dir); !made) return made;
    return shell::open_with_default(dir->string());
}

std::expected<void, std::string> open_studio() { return shell::open_with_default(std::string(STUDIO_URL)); }

NetStatus net_status(const StreamState& state, std::string_view source) {
    // An ffmpeg that is not found does not stop the probes; the three answers are independent.
    NetStatus status{.tool_missing = ffmpeg_missing(state)};
    if (const auto camera = host_port(source))
        status.camera = net::tcp_reachable(camera->first, camera->second, state.timing.probe_timeout);
    // The internet counts as reachable when the streaming host itself answers on 443, the port
    // stream_target uses by default. The probes run one after the other, so their waits can add
    // up.
    status.internet = net::tcp_reachable(std::string(STREAM_INGEST_HOST), 443, state.timing.probe_timeout);
    return status;
}

}  // namespace molarix::microscope
