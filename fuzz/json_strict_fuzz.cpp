// The strict reader accepts a subset of what the plain parser accepts, and what it accepts it
// reads to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_bounded.h"
#include "platform/json_strict.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The plain parser's values recurse once per level: only a shallow text is compared.
    if (const auto strict = json_strict::parse(text); strict && json_bounded::within_depth(text)) {
        const auto plain = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (plain.is_discarded() || plain != *strict) std::abort();
    }
    // A record that knows two keys: the rest is skipped, whatever it holds.
    (void)json_strict::parse_record(text, {"version", "platforms"});
    return 0;
}
