#pragma once

// Finding the ffmpeg executable and building its argument lists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microscope/state.h"
#include "platform/child_process.h"

namespace molarix::microscope {

inline constexpr std::string_view FFMPEG_MISSING =
    "На этом Mac не найден ffmpeg: без него снимки, запись и эфир с микроскопа недоступны. "
    "Изображение с камеры показывается.";

// A camera read that stalls this long (microseconds) ends the run, so the page restarts it.
inline constexpr std::string_view CAMERA_READ_TIMEOUT_US = "5000000";

// The H.264 encoder: the system's hardware encoder on macOS; Linux has none of it and takes
// libx264 with presets that keep the latency low.
enum class Encoder { VideoToolbox, X264 };
#ifdef __APPLE__
inline constexpr Encoder PLATFORM_ENCODER = Encoder::VideoToolbox;
#else
inline constexpr Encoder PLATFORM_ENCODER = Encoder::X264;
#endif

struct Preset {
    int width;
    int height;
    int kbps;
};
// Exactly "720" selects 1280 by 720; anything else 1920 by 1080.
Preset preset(std::string_view quality);

std::vector<std::filesystem::path> ffmpeg_candidates(const StreamState& state);
// The first candidate that is a regular file.
std::optional<std::filesystem::path> ffmpeg_found(const StreamState& state);
std::optional<std::string> ffmpeg_missing(const StreamState& state);
// The found file, else the bare name through PATH. Streams are left as the null device.
child::Command ffmpeg_command(const StreamState& state, std::vector<std::string> args);

// MOLARIX_STREAM_TARGET when set, else the ingest address with the key.
std::string stream_target(std::string_view stream_key);

struct Output {
    std::optional<std::string> target;       // a broadcast
    std::optional<std::string> record_path;  // an MP4 recording
    std::optional<std::string> ca_file;      // one more trusted CA for the broadcast (test builds)
};

// One output of the tee muxer: "[options]target", escaped so that the muxer reads the target and
// every option value back exactly, whatever they hold. Options are (name, value) pairs.
std::string tee_slave(const std::vector<std::pair<std::string, std::string>>& options, std::string_view target);

std::vector<std::string> build_args(std::string_view camera, std::string_view quality,
                                    const std::optional<std::filesystem::path>& plate, const Output& output,
                                    Encoder encoder = PLATFORM_ENCODER);

// The CA that a test build trusts for the ingest besides the system's (MOLARIX_TEST_CA_FILE);
// always nothing in a release build.
std::optional<std::string> test_ca_file();

std::vector<std::string> snapshot_args(std::string_view camera, const std::filesystem::path& file);

}  // namespace molarix::microscope
