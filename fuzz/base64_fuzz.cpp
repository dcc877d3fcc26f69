// A text the strict decoder accepts is canonical: encoding its bytes gives the text back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base64.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = base64::decode(text);
    const auto length = base64::decoded_size(text);
    if (bytes.has_value() != length.has_value()) std::abort();
    if (bytes && (bytes->size() != *length || base64::encode(*bytes) != text)) std::abort();
    if (base64::decode(base64::encode(text)) != text) std::abort();
    return 0;
}
