#pragma once

// Decoded pictures, 8 bits per sample, rows top to bottom without padding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace molarix::image {

enum class Format { Gray, Rgb };

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Format format = Format::Gray;
    std::vector<std::uint8_t> pixels;

    int channels() const { return format == Format::Gray ? 1 : 3; }
    std::size_t stride() const { return std::size_t{width} * static_cast<std::size_t>(channels()); }
};

}  // namespace molarix::image
