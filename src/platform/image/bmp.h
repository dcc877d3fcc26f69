#pragma once

// BMP files of 8 (palette), 24 and 32 bits per pixel, uncompressed or with 32-bit bit fields,
// stored bottom-up or top-down. A palette of grays gives a one-component picture; an alpha
// channel is dropped.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/image/image.h"

namespace molarix::image {

std::expected<Image, std::string> decode_bmp(const std::filesystem::path& path);

}  // namespace molarix::image
