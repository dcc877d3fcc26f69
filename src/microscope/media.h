#pragma once

// Today's media folder on the Desktop, snapshots, and the reachability of camera and ingest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "microscope/state.h"

namespace molarix::microscope {

inline constexpr std::string_view SNAPS_FOLDER = "Снимки";
inline constexpr std::string_view VIDEOS_FOLDER = "Видео";

struct TodayMedia {
    std::uint64_t snaps = 0;
    std::uint64_t videos = 0;
    nlohmann::ordered_json to_json() const;
};

struct NetStatus {
    bool camera = false;
    bool internet = false;
    std::optional<std::string> tool_missing;
    nlohmann::ordered_json to_json() const;
};

// Desktop / "Microscope" / the local date; creates nothing.
std::expected<std::filesystem::path, std::string> today_dir(const StreamState& state);
// A folder of today's, created with its parents; a failure names the Desktop.
std::expected<std::filesystem::path, std::string> today_subdir(const StreamState& state, std::string_view name);
// The local time as a file name: "<prefix>_HH-MM-SS.<ending>".
std::string timed_name(const StreamState& state, std::string_view prefix, std::string_view ending);
// Entries of any kind whose name ends with `ending`, case-sensitively, but for those in `skip`; 0
// for a missing folder.
std::uint64_t count_files(const std::filesystem::path& folder, std::string_view ending,
                          const std::set<std::filesystem::path>& skip = {});

std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view address);

// The saved file's path. Nothing is left of a snapshot that failed, and a fault of the disk is
// named as such.
std::expected<std::string, std::string> snap(const StreamState& state, std::string_view source);
std::expected<TodayMedia, std::string> today(const StreamState& state);
std::expected<void, std::string> open_folder(const StreamState& state);
std::expected<void, std::string> open_studio();
// Blocks for the probes (up to 1.5 s per address tried).
NetStatus net_status(const StreamState& state, std::string_view source);

}  // namespace molarix::microscope
