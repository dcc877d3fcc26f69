/*
 * Locates the ffmpeg executable and turns a camera address, a quality and the wanted outputs into
 * its argument list. prepare fills the state that the search reads, and ffmpeg_command pairs the
 * file found with a list from build_args or snapshot_args. Nothing is started here; the caller
 * runs the command. Order matters within the lists, because ffmpeg applies options to the input or
 * output that follows them and numbers its inputs as they appear.
 */
#include "microscope/ffmpeg.h"

#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "platform/utf8.h"

namespace molarix::microscope {

void prepare(StreamState& state, std::filesystem::path data_dir) {
    state.data_dir = std::move(data_dir);
    state.resource_dir = app_dirs::resources();
#ifdef MOLARIX_TEST_HOOKS
    // Lets the end-to-end tests run the program as on a computer without ffmpeg.
    if (const char* only = std::getenv("MOLARIX_TEST_FFMPEG"))
        state.ffmpeg_paths = std::vector<std::filesystem::path>{only};
#endif
}

Preset preset(std::string_view quality) {
    if (quality == "720") return {1280, 720, 3500};
    return {1920, 1080, 6000};
}

std::vector<std::filesystem::path> ffmpeg_candidates(const StreamState& state) {
    // A set list replaces the search entirely, so the usual places are not tried after it.
    if (state.ffmpeg_paths) return *state.ffmpeg_paths;
    std::vector<std::filesystem::path> found;
    // The copy shipped with the program comes first and wins over an installed one.
    if (state.resource_dir) found.push_back(*state.resource_dir / "ffmpeg" / "ffmpeg");
    found.emplace_back("/opt/homebrew/bin/ffmpeg");
    found.emplace_back("/usr/local/bin/ffmpeg");
    found.emplace_back("/usr/bin/ffmpeg");
    return found;
}

std::optional<std::filesystem::path> ffmpeg_found(const StreamState& state) {
    for (const auto& candidate : ffmpeg_candidates(state)) {
        // With the error code, a path that cannot be examined counts as not found and the search
        // goes on instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> ffmpeg_missing(const StreamState& state) {
    if (ffmpeg_found(state)) return std::nullopt;
    return std::string(FFMPEG_MISSING);
}

child::Command ffmpeg_command(const StreamState& state, std::vector<std::string> args) {
    const auto found = ffmpeg_found(state);
    return {.program = found ? found->string() : "ffmpeg", .args = std::move(args)};
}

std::string stream_target(std::string_view stream_key) {
    if (const char* target = std::getenv("MOLARIX_STREAM_TARGET"); target && utf8::valid(target)) return target;
    return fmt::format("rtmps://{}:443/live2/{}", STREAM_INGEST_HOST, stream_key);
}

std::optional<std::string> test_ca_file() {
#ifdef MOLARIX_TEST_HOOKS
    // A variable that is set but empty counts as unset.
    if (const char* ca = std::getenv("MOLARIX_TEST_CA_FILE"); ca && *ca) return ca;
#endif
    return std::nullopt;
}

namespace {

// The tee muxer cuts its argument with ffmpeg's tokenizer, which takes a backslash as "the next
// character as it is", quotes and the given terminators as syntax, and drops blanks at either end.
std::string escape_token(std::string_view text, std::string_view terminators) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '\'' || terminators.find(c) != std::string_view::npos ||
            std::string_view(" \t\r\n").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// The option ca_file with the value `/a:b` and the target `x|y` first give `[ca_file=/a\:b]x|y`.
// The second pass doubles the backslash and escapes the bar, giving `[ca_file=/a\\:b]x\|y`.
// Cutting into outputs undoes the second pass, and reading the option undoes the first.
std::string tee_slave(const std::vector<std::pair<std::string, std::string>>& options, std::string_view target) {
    // Two readings: the whole argument is cut into outputs at '|', then each option value is read
    // up to ':' or ']'. The target after ']' is taken as it stands after the first.
    std::string slave = "[";
    for (const auto& [name, value] : options) {
        // A length above 1 means that an option already follows the bracket, so a separator is
        // due.
        if (slave.size() > 1) slave += ':';
        slave += name + "=" + escape_token(value, ":]");
    }
    slave += "]";
    slave += target;
    return escape_token(slave, "|");
}

std::vector<std::string> build_args(std::string_view camera, std::string_view quality,
                                    const std::optional<std::filesystem::path>& plate, const Output& output,
                                    Encoder encoder) {
    const Preset p = preset(quality);
    std::vector<std::string> a = {"-hide_banner", "-y", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
    // The camera must stay input 0, the silence input 1 and the plate input 2, since the filter
    // graph and the maps below refer to them by number. The reconnect and timeout options stand
    // before the camera's `-i` so that they apply to it.
    a.insert(a.end(), {"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "4",
                       "-use_wallclock_as_timestamps", "1", "-fflags", "+genpts", "-thread_queue_size", "512",
                       "-rw_timeout", std::string(CAMERA_READ_TIMEOUT_US), "-i", std::string(camera)});
    // A generated silent track supplies the sound; the camera's own audio is not mapped.
    a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
    if (plate) a.insert(a.end(), {"-loop", "1", "-i", plate->string()});

    // The picture is fitted without distortion and centred on black. A 1600 by 1200 camera at 1920
    // by 1080 is scaled to 1440 by 1080, with bars of (1920 - 1440) / 2 = 240 pixels on each side.
    std::string graph = fmt::format(
        "[0:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=black,fps=30,"
        "format=yuv420p",
        p.width, p.height, p.width, p.height);
    // Both branches end in the label [v] that is mapped below. The looped plate has no end of its
    // own, so shortest=1 lets the overlay finish with the camera. The plate is laid at the top
    // left corner unscaled, so it should already have the frame's size.
    graph += plate ? "[b];[2:v]format=rgba[o];[b][o]overlay=0:0:shortest=1,format=yuv420p[v]" : "[v]";
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "1:a"});

    if (encoder == Encoder::VideoToolbox) {
        a.insert(a.end(), {"-c:v", "h264_videotoolbox"});
    } else {
        // Turning off scene-cut detection keeps extra key frames from breaking the regular spacing
        // set by -g.
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params",
                           "scenecut=0", "-profile:v", "high"});
    }
    const auto kbit = [](int k) { return fmt::format("{}k", k); };
    // At 6000 kbit/s the buffer is 12000k, two seconds of video. A key frame at least every 60
    // frames at 30 fps also means two seconds. -shortest is needed because the silent track never
    // ends.
    a.insert(a.end(), {"-b:v", kbit(p.kbps), "-maxrate", kbit(p.kbps), "-bufsize", kbit(2 * p.kbps), "-g", "60",
                       "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-shortest"});

    // The ingest's certificate is checked; inside the tee only an option of the part itself
    // reaches the broadcast's connection.
    if (output.target && output.record_path) {
        // With both outputs the video is encoded once and the tee muxer copies it to each;
        // onfail=abort makes a failed broadcast end the whole run, recording included.
        std::vector<std::pair<std::string, std::string>> live = {{"f", "flv"}, {"onfail", "abort"}, {"tls_verify", "1"}};
        if (output.ca_file) live.emplace_back("ca_file", *output.ca_file);
        // A fragmented MP4 carries its index in pieces, so what was written stays playable if the
        // run is cut short.
        const std::vector<std::pair<std::string, std::string>> record = {{"f", "mp4"},
                                                                         {"movflags", "+frag_keyframe+empty_moov"}};
        // The tee muxer does not pass on that its FLV and MP4 parts need the codec headers up
        // front, so the encoder is told here.
        a.insert(a.end(), {"-flags", "+global_header", "-f", "tee",
                           tee_slave(live, *output.target) + "|" + tee_slave(record, *output.record_path)});
    } else if (output.target) {
        a.insert(a.end(), {"-tls_verify", "1"});
        if (output.ca_file) a.insert(a.end(), {"-ca_file", *output.ca_file});
        a.insert(a.end(), {"-f", "flv", *output.target});
    } else if (output.record_path) {
        a.insert(a.end(), {"-movflags", "+frag_keyframe+empty_moov", "-f", "mp4", *output.record_path});
    }
    return a;
}

std::vector<std::string> snapshot_args(std::string_view camera, const std::filesystem::path& file) {
    return {"-hide_banner", "-loglevel", "error", "-y", "-i", std::string(camera), "-frames:v", "1", "-q:v", "2",
            file.string()};
}

}  // namespace molarix::microscope
