#pragma once

// BMP files in every standard form: the 12-byte core header and the 40- to 124-byte ones; 1, 4
// and 8 bits per pixel with a palette, uncompressed or run-length coded (8 and 4 bits); 16 and 32
// bits with the default fields or bit-field masks; 24 bits; stored bottom-up or top-down. A
// palette of grays gives a one-component picture; an alpha channel is dropped.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/image/image.h"

namespace molarix::image {

std::expected<Image, std::string> decode_bmp(const std::filesystem::path& path);

}  // namespace molarix::image
