// A public-key file and a signature file; what parses is checked against a fixed text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/minisign.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto key = minisign::parse_public_key(text);
    const auto signature = minisign::parse_signature(text);
    if (signature) {
        minisign::PublicKey some_key;
        if (key) some_key = *key;
        some_key.key_id = signature->key_id;
        (void)minisign::verify(some_key, *signature, "release");
    }
    return 0;
}
