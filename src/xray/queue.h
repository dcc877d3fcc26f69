#pragma once

// The on-disk queue: one compact JSON file per shot, named by the time it was queued.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "xray/shot.h"
#include "xray/state.h"

namespace molarix::xray {

struct Pending {
    std::string clinic_id;
    Shot shot;

    bool operator==(const Pending&) const = default;

    std::string to_text() const;  // compact, keys in order
    static std::optional<Pending> parse(std::string_view text);
};

std::filesystem::path queue_dir(const XrayState& state);

// "<%Y%m%d%H%M%S + milliseconds>_<pid xor nanoseconds, 8 hex digits>.json"
std::string queue_file_name(std::chrono::system_clock::time_point local_now, std::uint32_t pid,
                            std::chrono::system_clock::time_point wall_now);

// Writes the shot as a new queue file, never over another one, telling `naming` each name just
// before a file of that name is made.
std::expected<std::filesystem::path, std::error_code> write_queue_file(
    const XrayState& state, const std::string& clinic_id, const Shot& shot,
    const std::function<void(const std::string& name)>& naming = {});

// Oldest first, without the files already sent; an unreadable folder lists as empty.
std::vector<std::filesystem::path> queued_files(const XrayState& state);

// A crash between writing and renaming leaves a temporary file with patient data behind: at
// start-up, before anything else writes there, such files of the bridge's folders go.
void remove_leftover_temporaries(const XrayState& state);

}  // namespace molarix::xray
