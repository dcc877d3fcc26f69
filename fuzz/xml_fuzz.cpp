// The terminal's replies, scanned for the elements the program reads. The first byte picks the
// name, the rest is the reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "terminal/xml.h"

using namespace molarix;

namespace {

constexpr std::array<std::string_view, 8> NAMES = {"statusCode", "subStatusCode", "localTime", "NTPServer",
                                                   "ipAddress",  "fingerData",    "a",         "ResponseStatus"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view name = NAMES[data[0] % NAMES.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)terminal::xml_tag(text, name);
    for (const auto block : terminal::xml_blocks(text, name)) {
        // Blocks are slices of the reply, each a whole element.
        if (!std::greater_equal<>{}(block.data(), text.data()) ||
            !std::less_equal<>{}(block.data() + block.size(), text.data() + text.size()))
            std::abort();
        if (!block.starts_with("<") || !block.ends_with(">")) std::abort();
    }
    return 0;
}
