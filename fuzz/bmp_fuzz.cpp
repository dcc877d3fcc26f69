// Any file under the watched folder may be a BMP.

#include <cstddef>
#include <cstdint>

#include "memory_file.h"
#include "platform/image/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)molarix::image::decode_bmp(molarix::fuzz::memory_file(data, size));
    return 0;
}
