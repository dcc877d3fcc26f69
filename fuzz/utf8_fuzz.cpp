// Decoding, checking and repairing agree with each other on any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto points = utf8::decode(text);
    // The decoder and the checker must agree on every input, and decoding must lose nothing.
    if (points.has_value() != utf8::valid(text)) std::abort();
    if (points && utf8::encode(*points) != text) std::abort();
    const auto repaired = utf8::lossy(text);
    // Repair always yields valid text and leaves valid text as it was.
    if (!utf8::valid(repaired) || (points && repaired != text)) std::abort();
    const auto lower = utf8::lower(text);
    const auto upper = utf8::upper(text);
    // Changing case must keep valid text valid; for broken input nothing is required.
    if (points && (!utf8::valid(lower) || !utf8::valid(upper))) std::abort();
    return 0;
}
