#pragma once

// The live stream and the recording: one ffmpeg run at a time, its progress and its end pushed to
// the bridge window.

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "microscope/settings.h"
#include "microscope/state.h"

namespace molarix::microscope {

struct StreamStarted {
    std::optional<std::string> record_path;
    nlohmann::ordered_json to_json() const;
};

struct StreamProgress {
    double fps = 0;
    double bitrate_kbps = 0;
    double speed = 0;
    std::uint64_t seconds = 0;
    bool operator==(const StreamProgress&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct StreamEnded {
    bool by_user = false;
    std::string error;
    std::optional<std::string> record_path;
    nlohmann::ordered_json to_json() const;
};

// The last lines of ffmpeg's error output, oldest first, already masked.
class StderrTail {
public:
    static constexpr std::size_t LIMIT = 12;
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// "1234.5kbits/s" -> 1234.5; 0 when unreadable.
double parse_kbps(std::string_view text);
// The first line naming a known failure, else the newest line, else empty.
std::string main_error(const std::vector<std::string>& tail);

// ffmpeg's progress lines, one at a time; gives the figures at the end of each block.
class ProgressParser {
public:
    std::optional<StreamProgress> feed(std::string_view line);
    // Frames written so far, as ffmpeg last said.
    std::uint64_t frames() const { return frames_; }

private:
    StreamProgress figures_;
    std::uint64_t frames_ = 0;
};

std::expected<StreamStarted, std::string> start_stream(StreamState& state, const StreamOptions& options);

}  // namespace molarix::microscope
