#pragma once

// Whether the Desktop can take the station's media, said so that the user knows it is the disk,
// not the camera.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace molarix::microscope {

inline constexpr std::string_view NO_ROOM = "На Рабочем столе нет места";

// A failed write on the Desktop in the user's words, with the system's reason.
std::string desktop_fault_text(std::error_code ec);

// Nothing when the folder's disk has `room` bytes free and a small file can be written, synced and
// removed in the folder; otherwise why not.
std::optional<std::string> desktop_fault(const std::filesystem::path& folder, std::uintmax_t room);

}  // namespace molarix::microscope
