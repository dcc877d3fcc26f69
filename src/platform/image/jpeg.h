#pragma once

// Baseline JPEG encoding with the standard tables: quantisation scaled by `quality`, the standard
// Huffman tables (no optimisation pass) and every component sampled 1×1.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace molarix::image {

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& picture, int quality);

}  // namespace molarix::image
