// The WWW-Authenticate values of a 401, one per line, and the header answered to the pick.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/digest.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> values;
    // The bound includes the end of the text, so empty input gives one empty value and "a\n" gives
    // "a" and an empty one. After the last line, at passes the size and the loop ends.
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        values.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (const auto& value : values)
        if (const auto challenge = terminal::parse_challenge(value); challenge && challenge->nonce.empty()) std::abort();
    const auto pick = terminal::pick_challenge(values);
    if (pick.challenge) {
        // A pick must be one that can be answered. The header is then built from fixed values only
        // to exercise that code.
        if (!terminal::algorithm_supported(*pick.challenge)) std::abort();
        (void)terminal::digest_authorization(*pick.challenge, "password", "GET", "/ISAPI/System/deviceInfo", 1,
                                             "0123456789abcdef");
    }
    return 0;
}
