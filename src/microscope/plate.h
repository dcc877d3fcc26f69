#pragma once

// The caption plate a stream starts with: Base64 from the page, checked to be a PNG image before
// it is handed to ffmpeg, which would otherwise wait for a picture for ever.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "microscope/state.h"

namespace molarix::microscope {

inline constexpr std::string_view PLATE_NOT_PNG = "Плашка: это не изображение PNG";

// Whether the bytes have the build of a PNG image: its signature, a sound header and chunks that
// run to the end marker.
bool looks_like_png(std::string_view bytes);

// Decodes and checks the plate and writes it as overlay.png; gives that file's path.
std::expected<std::filesystem::path, std::string> write_plate(const StreamState& state, std::string_view base64_png);

}  // namespace molarix::microscope
