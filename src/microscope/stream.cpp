#include "microscope/stream.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "microscope/disk.h"
#include "microscope/ffmpeg.h"
#include "microscope/media.h"
#include "microscope/plate.h"
#include "microscope/secrets.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/utf8.h"

namespace molarix::microscope {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view CLOSING = "Программа закрывается";
constexpr std::string_view STALLED = "ffmpeg не записал ни одного кадра за 10 секунд";
// Half a minute of a recording at the highest quality.
constexpr std::uintmax_t RECORD_ROOM = 32 * 1024 * 1024;

// Matched as case-sensitive substrings. Their order does not matter, since main_error goes through
// the lines first and the marks second.
constexpr std::string_view ERROR_MARKS[] = {"Cannot open", "failed", "Error opening output", "refused", "denied",
                                            "I/O error"};

std::string_view trim_ascii(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

std::optional<double> decimal(std::string_view text) {
    // from_chars does not accept a leading plus sign, so it is removed first. The whole text must
    // then be used up: "30fps" is refused, not read as 30.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Unreadable text, a negative number and an overflow all give 0, so "N/A" from ffmpeg counts as
// zero time.
std::uint64_t whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string join(const std::vector<std::string>& lines, std::string_view glue) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += glue;
        out += line;
    }
    return out;
}

// What the progress reader and the first-frame watch of one run tell each other.
struct RunWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool wrote = false;    // a frame was written
    bool ended = false;    // ffmpeg's output closed
    bool stalled = false;  // the watch ended the run
};

// A run that writes no frame (a camera that never sends one, a plate ffmpeg cannot read) would
// otherwise show as running for ever: it is ended as failed.
void first_frame_watch(StreamState& state, std::uint64_t id, std::shared_ptr<RunWatch> watch) {
    std::unique_lock lock(watch->mutex);
    if (watch->changed.wait_for(lock, state.timing.first_frame, [&] { return watch->wrote || watch->ended; })) return;
    std::lock_guard running(state.running_lock);
    if (!state.running || state.running->id != id) return;
    watch->stalled = true;
    (void)state.running->child.kill();
}

void tell(RunWatch& watch, bool RunWatch::*what) {
    {
        std::lock_guard lock(watch.mutex);
        watch.*what = true;
    }
    watch.changed.notify_all();
}

// A recording without a single frame is none: it goes. A run the user did not end, on a Desktop
// that now refuses to be written, is said to have ended for that.
void settle_recording(const std::string& record_path, const ProgressParser& parser, bool by_user, std::string& error) {
    const std::filesystem::path file(record_path);
    std::error_code ec;
    if (parser.frames() == 0) std::filesystem::remove(file, ec);
    if (by_user) return;
    if (auto fault = desktop_fault(file.parent_path(), 0)) error = std::move(*fault);
}

// Ends when ffmpeg closes its error output. Lines are masked before they are stored, so the log
// and the end report, both built from the tail, never see the raw text.
void stderr_reader(std::shared_ptr<StderrTail> tail, std::vector<std::string> secrets, child::Fd err) {
    child::LineReader reader(std::move(err));
    while (auto line = reader.next()) tail->push(mask(utf8::lossy(*line), secrets));
}

void progress_reader(StreamState& state, std::uint64_t id, std::shared_ptr<StderrTail> tail,
                     std::shared_ptr<RunWatch> watch, child::Fd out) {
    child::LineReader reader(std::move(out));
    ProgressParser parser;
    bool wrote = false;
    while (auto line = reader.next()) {
        if (auto progress = parser.feed(utf8::lossy(*line))) shell::emit_to("bridge", "microscope-stream-progress", progress->to_json());
        if (!wrote && parser.frames() > 0) {
            wrote = true;
            tell(*watch, &RunWatch::wrote);
        }
    }
    tell(*watch, &RunWatch::ended);

    std::optional<Running> ended;
    {
        std::lock_guard lock(state.running_lock);
        if (state.running && state.running->id == id) {
            ended = std::move(state.running);
            state.running.reset();
        }
    }
    std::optional<std::string> record_path;
    if (ended) {
        (void)ended->child.wait_for(state.timing.reap_bound);
        record_path = ended->record_path;
    }
    std::this_thread::sleep_for(state.timing.end_settle);

    const bool by_user = state.stop_requested.load() == id;
    const auto lines = tail->lines();
    StreamEnded report{.by_user = by_user, .error = main_error(lines), .record_path = std::nullopt};
    {
        std::lock_guard lock(watch->mutex);
        if (watch->stalled)
            report.error = report.error.empty() ? std::string(STALLED) : fmt::format("{}: {}", STALLED, report.error);
    }
    if (!by_user) log::warn("Microscope: эфир прервался: {}", join(lines, " | "));
    if (record_path) settle_recording(*record_path, parser, by_user, report.error);
    // A run that failed before its file was made has no recording to offer.
    std::error_code ec;
    if (record_path && std::filesystem::exists(std::filesystem::path(*record_path), ec)) report.record_path = record_path;
    shell::emit_to("bridge", "microscope-stream-ended", report.to_json());
}

}  // namespace

Json StreamStarted::to_json() const { return {{"record_path", optional_text(record_path)}}; }

Json StreamProgress::to_json() const {
    return {{"fps", fps}, {"bitrate_kbps", bitrate_kbps}, {"speed", speed}, {"seconds", seconds}};
}

Json StreamEnded::to_json() const {
    return {{"by_user", by_user}, {"error", error}, {"record_path", optional_text(record_path)}};
}

void StderrTail::push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    // The thirteenth line pushes out the oldest, which keeps the tail at LIMIT.
    if (lines_.size() > LIMIT) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

double parse_kbps(std::string_view text) {
    while (text.ends_with("kbits/s")) text.remove_suffix(7);
    return decimal(trim_ascii(text)).value_or(0);
}

std::string main_error(const std::vector<std::string>& tail) {
    for (const auto& line : tail)
        for (const auto mark : ERROR_MARKS)
            if (line.find(mark) != std::string::npos) return line;
    return tail.empty() ? std::string() : tail.back();
}

std::optional<StreamProgress> ProgressParser::feed(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = trim_ascii(line.substr(eq + 1));
    if (key == "fps") {
        if (const auto fps = decimal(value)) figures_.fps = *fps;
    } else if (key == "bitrate") {
        figures_.bitrate_kbps = parse_kbps(value);
    } else if (key == "speed") {
        std::string_view speed = value;
        while (speed.ends_with('x')) speed.remove_suffix(1);
        figures_.speed = decimal(speed).value_or(0);
    } else if (key == "frame") {
        frames_ = whole_number(value);
    } else if (key == "out_time_us") {
        figures_.seconds = whole_number(value) / 1'000'000;
        return figures_;
    }
    return std::nullopt;
}

std::expected<StreamStarted, std::string> start_stream(StreamState& state, const StreamOptions& options) {
    std::lock_guard starting(state.start_lock);
    if (state.closed) return std::unexpected(std::string(CLOSING));
    if (auto missing = ffmpeg_missing(state)) return std::unexpected(std::move(*missing));
    if (state.is_running()) return std::unexpected(std::string("Эфир уже идёт"));
    if (!options.live && !options.record) return std::unexpected(std::string("Включите трансляцию или запись"));
    const MicroscopeSettings settings = load_settings(state);

    std::optional<std::string> key;
    Output output;
    if (options.live) {
        key = load_key(state);
        if (!key) return std::unexpected(std::string("Сначала сохраните ключ трансляции YouTube"));
        output.target = stream_target(*key);
        output.ca_file = test_ca_file();
    }
    if (auto made = make_dirs(data_dir(state)); !made) return std::unexpected(made.error());

    std::optional<std::filesystem::path> plate;
    if (options.overlay_png && !options.overlay_png->empty()) {
        auto written = write_plate(state, *options.overlay_png);
        if (!written) return std::unexpected(std::move(written.error()));
        plate = std::move(*written);
    }

    if (options.record) {
        auto videos = today_subdir(state, VIDEOS_FOLDER);
        if (!videos) return std::unexpected(videos.error());
        if (auto fault = desktop_fault(*videos, RECORD_ROOM)) return std::unexpected(std::move(*fault));
        std::string path = utf8::lossy((*videos / timed_name(state, "video", "mp4")).native());
        std::ranges::replace(path, '\\', '/');
        output.record_path = std::move(path);
    }

    auto command = ffmpeg_command(state, build_args(settings.source, options.quality, plate, output));
    command.in = command.out = command.err = child::Stdio::Pipe;
    auto child = child::spawn(command);
    if (!child) return std::unexpected(fmt::format("Не удалось запустить ffmpeg: {}", child.error()));

    const std::uint64_t id = ++state.next_id;
    child::Fd out = child->take_stdout();
    child::Fd err = child->take_stderr();
    child::Fd in = child->take_stdin();
    {
        std::lock_guard lock(state.running_lock);
        state.running = Running{.record_path = output.record_path, .child = std::move(*child), .id = id, .stdin = std::move(in)};
    }
    log::info("Microscope: эфир запущен (live={}, record={})", options.live, options.record);

    auto tail = std::make_shared<StderrTail>();
    auto watch = std::make_shared<RunWatch>();
    std::vector<std::string> secrets = camera_secrets(settings.source);
    if (key) secrets.push_back(*key);
    try {
        std::thread(stderr_reader, tail, std::move(secrets), std::move(err)).detach();
        std::thread(first_frame_watch, std::ref(state), id, watch).detach();
        std::thread(progress_reader, std::ref(state), id, tail, watch, std::move(out)).detach();
    } catch (const std::system_error& e) {
        // Without its readers nobody would ever end the run: end it here (the record kills and
        // reaps its child as it goes).
        std::lock_guard lock(state.running_lock);
        if (state.running && state.running->id == id) state.running.reset();
        return std::unexpected(fmt::format("Не удалось запустить ffmpeg: {}", e.what()));
    }
    return StreamStarted{.record_path = output.record_path};
}

// A second call during a stop finds the input already taken and sends nothing, but it waits in the
// same way and may also kill.
void stop_stream(StreamState& state) {
    std::uint64_t id = 0;
    child::Fd in;
    {
        std::lock_guard lock(state.running_lock);
        if (!state.running) return;
        id = state.running->id;
        // Set before the request is sent, so the progress thread sees it however fast ffmpeg ends.
        state.stop_requested.store(id);
        in = std::move(state.running->stdin);
    }
    // Written outside the lock: a child that does not read must not hold up the readers' end.
    if (in) {
        (void)in.write_all("q\n");
        in.close();
    }
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(state.timing.stop_poll);
        std::lock_guard lock(state.running_lock);
        // An empty slot means the progress thread has seen the end; another id means a newer run
        // has begun, which this stop must not touch.
        if (!state.running || state.running->id != id) return;
        // After a kill the function returns at once. The slot is emptied a little later by the
        // progress thread, when ffmpeg's output closes.
        if (std::chrono::steady_clock::now() - asked >= state.timing.stop_grace) {
            (void)state.running->child.kill();
            return;
        }
    }
}

bool close_if_idle(StreamState& state) {
    std::unique_lock starting(state.start_lock, std::try_to_lock);
    // A start in progress holds the lock; the answer is then false and closed stays unset, so
    // later starts are still possible.
    if (!starting.owns_lock()) return false;
    // Set even when a stream turns out to be running: the result is false, yet no new start is
    // accepted.
    state.closed = true;
    return !state.is_running();
}

void shut_down(StreamState& state) {
    {
        // Waiting here means that a run just being started is in the slot by the time stop_stream
        // looks. The lock is released before the long wait.
        std::lock_guard starting(state.start_lock);
        state.closed = true;
    }
    stop_stream(state);
}

}  // namespace molarix::microscope
