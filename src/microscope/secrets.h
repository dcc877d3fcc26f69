#pragma once

// Keeping the stream key and the camera's user name and password out of every text that leaves
// the station: ffmpeg's error lines repeat its input address and, at times, its output target.

#include <string>
#include <string_view>
#include <vector>

namespace molarix::microscope {

inline constexpr std::string_view MASK = "••••";

// Every occurrence of the key replaced by the mask; an empty key changes nothing.
std::string redact(std::string_view text, std::string_view key);
// The same for each secret, longest first, so that one holding another is masked whole.
std::string mask(std::string_view text, std::vector<std::string> secrets);
// The user information of the address, its user name and its password, each also as decoded
// from percent escapes: the forms ffmpeg may print.
std::vector<std::string> camera_secrets(std::string_view address);

}  // namespace molarix::microscope
