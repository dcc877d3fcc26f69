/*
 * Pins the ffmpeg command lines for streaming, recording and snapshots, and the choice of the
 * program that runs them. Expected lists are put together from shared pieces and compared whole,
 * because ffmpeg gives meaning to the order of its arguments. The escaping of tee outputs is
 * checked as text and, where ffmpeg is installed, by letting the real muxer write the files. The
 * last test borrows the Station fixture for a state with a temporary root.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "build_config.h"
#include "fixture.h"
#include "microscope/ffmpeg.h"

namespace molarix::microscope {
namespace {

using Args = std::vector<std::string>;

// Takes the left side by value, so a chain that starts with HEAD extends a copy and leaves the
// shared constant as it was.
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Input options apply to the next -i, so the reconnect, timestamp and timeout settings must stand
// before the camera address. The camera becomes input 0 and the generated silence input 1, numbers
// that the filter chains and MAPS rely on. The read timeout is in microseconds: 5000000 is five
// seconds.
const Args HEAD = {"-hide_banner", "-y", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                   "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "4",
                   "-use_wallclock_as_timestamps", "1", "-fflags", "+genpts", "-thread_queue_size", "512",
                   "-rw_timeout", "5000000", "-i", "http://cam/?action=stream",
                   "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"};
// Fits a frame of any shape into 1920x1080 without distortion and centres it on black. A 640x480
// picture scales to 1440x1080, and (1920-1440)/2 leaves 240 columns on each side. The chain ends
// without an output label, so each case must append "[v]" or OVERLAY.
const std::string CHAIN_1080 =
    "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black,fps=30,"
    "format=yuv420p";
// By the same arithmetic a 640x480 picture becomes 960x720 here, with 160 black columns on each
// side.
const std::string CHAIN_720 =
    "[0:v]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black,fps=30,"
    "format=yuv420p";
// Begins by labelling the end of the chain it is appended to. The plate is input 2, so its
// arguments must directly follow HEAD. It is a still image looped without end, and shortest=1
// stops the overlay when the camera does.
const std::string OVERLAY = "[b];[2:v]format=rgba[o];[b][o]overlay=0:0:shortest=1,format=yuv420p[v]";
// Sound comes from the silent source alone; any audio of the camera is left out.
const Args MAPS = {"-map", "[v]", "-map", "1:a"};
// The first argument serves as both the rate and its ceiling, the second as the buffer, twice as
// large in the cases below (6000k and 12000k). At 30 frames a second, -g 60 puts a keyframe at
// least every two seconds. The silent track has no end, so -shortest is what lets the output
// finish with the video.
Args encoding(const char* k, const char* k2) {
    return {"-c:v", "h264_videotoolbox", "-b:v", k, "-maxrate", k, "-bufsize", k2, "-g", "60", "-c:a", "aac",
            "-b:a", "128k", "-ar", "44100", "-shortest"};
}

TEST(BuildArgs, ExactLists) {
    const std::filesystem::path plate = "/data/microscope/overlay.png";
    const Args with_plate = {"-loop", "1", "-i", plate.string()};
    // An empty quality and "1080p" must both give the 1080 chain. A single output takes its
    // options as plain arguments, while a stream with a recording goes through tee, where each
    // output carries its own options in brackets. Tee cannot tell the encoder what its outputs
    // need, which is why the global header flag is given by hand there.
    const struct {
        const char* name;
        std::string quality;
        bool plate;
        Output output;
        Args expected;
    } cases[] = {
        {"broadcast", "1080", false, {.target = "rtmps://ingest/live2/KEY"},
         HEAD + Args{"-filter_complex", CHAIN_1080 + "[v]"} + MAPS + encoding("6000k", "12000k") +
             Args{"-tls_verify", "1", "-f", "flv", "rtmps://ingest/live2/KEY"}},
        {"broadcast with the test CA", "", false, {.target = "rtmps://t", .ca_file = "/ca.pem"},
         HEAD + Args{"-filter_complex", CHAIN_1080 + "[v]"} + MAPS + encoding("6000k", "12000k") +
             Args{"-tls_verify", "1", "-ca_file", "/ca.pem", "-f", "flv", "rtmps://t"}},
        {"recording with a plate", "720", true, {.record_path = "/d/Видео/video_10-00-00.mp4"},
         HEAD + with_plate + Args{"-filter_complex", CHAIN_720 + OVERLAY} + MAPS + encoding("3500k", "7000k") +
             Args{"-movflags", "+frag_keyframe+empty_moov", "-f", "mp4", "/d/Видео/video_10-00-00.mp4"}},
        {"both", "1080p", true, {.target = "rtmps://t/k", .record_path = "/d/v.mp4"},
         HEAD + with_plate + Args{"-filter_complex", CHAIN_1080 + OVERLAY} + MAPS + encoding("6000k", "12000k") +
             Args{"-flags", "+global_header", "-f", "tee",
                  "[f=flv:onfail=abort:tls_verify=1]rtmps://t/k|[f=mp4:movflags=+frag_keyframe+empty_moov]/d/v.mp4"}},
        {"both with the test CA", "720", false, {.target = "rtmps://t/k", .record_path = "/d/v.mp4", .ca_file = "/ca.pem"},
         HEAD + Args{"-filter_complex", CHAIN_720 + "[v]"} + MAPS + encoding("3500k", "7000k") +
             Args{"-flags", "+global_header", "-f", "tee",
                  "[f=flv:onfail=abort:tls_verify=1:ca_file=/ca.pem]rtmps://t/k|"
                  "[f=mp4:movflags=+frag_keyframe+empty_moov]/d/v.mp4"}},
        {"both, into a folder with a quote", "720", false, {.target = "rtmps://t/k", .record_path = "/d/o'b/v.mp4"},
         HEAD + Args{"-filter_complex", CHAIN_720 + "[v]"} + MAPS + encoding("3500k", "7000k") +
             Args{"-flags", "+global_header", "-f", "tee",
                  "[f=flv:onfail=abort:tls_verify=1]rtmps://t/k|[f=mp4:movflags=+frag_keyframe+empty_moov]/d/o\\'b/v.mp4"}},
    };
    for (const auto& c : cases) {
        // The encoder is named outright so that the expected lists hold on every platform.
        const auto got = build_args("http://cam/?action=stream", c.quality,
                                    c.plate ? std::optional(plate) : std::nullopt, c.output, Encoder::VideoToolbox);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(BuildArgs, LinuxTakesLibx264InTheEncodersPlace) {
    const Output output{.target = "rtmps://t"};
    auto mac = build_args("http://cam/", "720", std::nullopt, output, Encoder::VideoToolbox);
    const auto linux_args = build_args("http://cam/", "720", std::nullopt, output, Encoder::X264);
    // An index, not an iterator, because the insertion below may reallocate the list. The extra
    // options go right after the encoder's name, before -b:v; everything else must match.
    const auto at = std::ranges::find(mac, "h264_videotoolbox") - mac.begin();
    mac[at] = "libx264";
    mac.insert(mac.begin() + at + 1,
               {"-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "scenecut=0", "-profile:v", "high"});
    EXPECT_EQ(linux_args, mac);
#ifndef __APPLE__
    // Without an encoder argument the platform decides, and off macOS that must be libx264.
    EXPECT_EQ(build_args("http://cam/", "720", std::nullopt, output), linux_args);
#endif
}

using Options = std::vector<std::pair<std::string, std::string>>;

// A path is escaped once, an option's value twice. In the last check the colon of the value first
// becomes \: and then, as the backslash is escaped in turn, \\: while the quote goes from \' to
// \\\'.
TEST(TeeOutput, EscapedAsTheMuxerReadsIt) {
    struct Case {
        const char* name;
        std::string folder;
        std::string escaped;  // of "[f=mp4]" + the folder + "/v.mp4"
    };
    // Quotes, backslashes, pipes and blanks each gain one backslash, including the blank in the
    // middle of the last case. Brackets and colons stay as they are, since in a path they end
    // nothing.
    const Case cases[] = {
        {"quote", "o'brien", "o\\'brien"},
        {"backslash", "a\\b", "a\\\\b"},
        {"pipe", "a|b", "a\\|b"},
        {"brackets", "[a]b]", "[a]b]"},
        {"colon", "a:b", "a:b"},
        {"blanks at the ends", " a b ", "\\ a\\ b\\ "},
    };
    const auto root = std::filesystem::temp_directory_path() / ("tee-" + std::to_string(::getpid()));
    const bool have_ffmpeg = std::filesystem::exists("/usr/bin/ffmpeg");
    for (const auto& c : cases) {
        const auto folder = root / c.folder;
        const std::string record = (folder / "v.mp4").string();
        // With no options the result starts with an empty pair of brackets, which substr drops,
        // leaving the root escaped as it will appear inside the full path.
        const std::string escaped_root = tee_slave({}, root.string()).substr(2);  // the folder has no syntax
        EXPECT_EQ(tee_slave({{"f", "mp4"}}, record), "[f=mp4]" + escaped_root + "/" + c.escaped + "/v.mp4") << c.name;
        // The text comparison above still counts on a machine without ffmpeg.
        if (!have_ffmpeg) continue;

        // The real muxer writes both outputs where they were named, the record into that folder.
        std::filesystem::create_directories(folder);
        const std::string live = (root / "live.flv").string();
        // One second of a small test picture goes to both outputs. The bar between them is tee's
        // separator, so an unescaped one in the folder's name would split the record's path in
        // two.
        auto run = child::spawn(
            {.program = "/usr/bin/ffmpeg",
             .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:s=64x64:r=10", "-map",
                      "0:v", "-c:v", "libx264", "-flags", "+global_header", "-f", "tee",
                      tee_slave({{"f", "flv"}, {"onfail", "abort"}}, live) + "|" +
                          tee_slave({{"f", "mp4"}, {"movflags", "+frag_keyframe+empty_moov"}}, record)},
             .err = child::Stdio::Pipe});
        ASSERT_TRUE(run) << run.error();
        // Read to its end before the wait, since ffmpeg would block on a full error pipe and never
        // exit.
        child::LineReader errors(run->take_stderr());
        std::string said;
        while (auto line = errors.next()) said += *line + "\n";
        EXPECT_TRUE(run->wait_for(std::chrono::seconds(30))->success()) << c.name << ": " << said;
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(record, ec), 0u) << c.name;
        EXPECT_GT(std::filesystem::file_size(live, ec), 0u) << c.name;
        std::filesystem::remove_all(root, ec);
    }
    // An option's value is read once more, up to ':' or ']'.
    EXPECT_EQ(tee_slave({{"f", "flv"}, {"ca_file", "/c:a]/b'c.pem"}}, "rtmps://t/k"),
              "[f=flv:ca_file=/c\\\\:a\\\\]/b\\\\\\'c.pem]rtmps://t/k");
}

TEST(BuildArgs, SnapshotList) {
    // A camera stream has no end of its own, so the limit of one frame is what makes this command
    // finish.
    EXPECT_EQ(snapshot_args("http://cam/", "/d/snap.jpg"),
              (Args{"-hide_banner", "-loglevel", "error", "-y", "-i", "http://cam/", "-frames:v", "1", "-q:v", "2",
                    "/d/snap.jpg"}));
}

TEST(StreamTarget, EnvironmentOrIngestWithKey) {
    ::unsetenv("MOLARIX_STREAM_TARGET");
    // Without the variable the key becomes the last part of the ingest address.
    EXPECT_EQ(stream_target("ab-cd"), "rtmps://" + std::string(STREAM_INGEST_HOST) + ":443/live2/ab-cd");
    ::setenv("MOLARIX_STREAM_TARGET", "rtmps://127.0.0.1:1935/live2/local", 1);
    // The override is taken whole; the key is not added to it.
    EXPECT_EQ(stream_target("ab-cd"), "rtmps://127.0.0.1:1935/live2/local");
    ::setenv("MOLARIX_STREAM_TARGET", "", 1);
    // A variable that is set but empty still wins over the ingest address.
    EXPECT_EQ(stream_target("ab-cd"), "");
    ::unsetenv("MOLARIX_STREAM_TARGET");
}

using Finding = testing::Station;

TEST_F(Finding, FirstRegularFileElseTheBareName) {
    // The fixture fills this with the fake program; clearing it brings out the built-in search
    // list.
    state.ffmpeg_paths.reset();
    state.resource_dir = root / "Resources";
    const auto usual = ffmpeg_candidates(state);
    EXPECT_EQ(usual, (std::vector<std::filesystem::path>{root / "Resources" / "ffmpeg" / "ffmpeg",
                                                         "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                                         "/usr/bin/ffmpeg"}));
    // Without a resource folder the bundled entry drops out, and the first installed location
    // moves to the front.
    state.resource_dir.reset();
    EXPECT_EQ(ffmpeg_candidates(state).front(), "/opt/homebrew/bin/ffmpeg");

    const std::vector<std::filesystem::path> three = {root / "a" / "ffmpeg", root / "b" / "ffmpeg", root / "c" / "ffmpeg"};
    state.ffmpeg_paths = three;
    std::filesystem::create_directories(three[0]);  // a folder of that name is not the program
    // None of the three is a regular file yet: the first is a folder and the others do not exist.
    // The message is returned, while the command falls back to the bare name.
    EXPECT_EQ(ffmpeg_missing(state), std::string(FFMPEG_MISSING));
    EXPECT_EQ(ffmpeg_command(state, {"-version"}).program, "ffmpeg");
    // An empty file without execute permission is enough, so the search tests only for a regular
    // file. Using the third path shows that it walks past the first two.
    write(three[2], "");
    EXPECT_FALSE(ffmpeg_missing(state));
    EXPECT_EQ(ffmpeg_command(state, {"-version"}).program, three[2].string());
    EXPECT_EQ(ffmpeg_command(state, {"-version"}).args, (Args{"-version"}));
}

}  // namespace
}  // namespace molarix::microscope
