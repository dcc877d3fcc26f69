// A NanoPix image file (zstd frames) and, the same bytes, a decompressed block.

#include <cstddef>
#include <cstdint>
#include <span>

#include "memory_file.h"
#include "xray/nanopix.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)xray::decode_iosm_block(std::span(data, size));
    (void)xray::iosm_image(fuzz::memory_file(data, size));
    return 0;
}
