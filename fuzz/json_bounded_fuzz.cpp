// The bounded reader refuses exactly what nests too deep, and what it reads survives a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json_bounded.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = json_bounded::parse(text);
    const auto ordered = json_bounded::parse_ordered(text);
    if (value.is_discarded() != ordered.is_discarded()) std::abort();
    if (value.is_discarded()) return 0;
    if (!json_bounded::within_depth(text)) std::abort();
    const auto again = json_bounded::parse(value.dump());
    if (again.is_discarded() || again != value) std::abort();
    return 0;
}
