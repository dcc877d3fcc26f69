#pragma once

// Three-lobe Lanczos scaling of 8-bit pictures.

#include <cstdint>

#include "platform/image/image.h"

namespace molarix::image {

// `width` and `height` at least 1.
Image resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height);

}  // namespace molarix::image
