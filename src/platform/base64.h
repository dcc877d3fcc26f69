#pragma once

// Standard Base64 ("+" and "/"), read strictly: padding required and canonical, no white space,
// no other characters. Ours because the libraries' decoders accept more than that.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace molarix::base64 {

// The decoded length of a canonical text, found without decoding; nothing for any other text.
std::optional<std::size_t> decoded_size(std::string_view text);
std::optional<std::string> decode(std::string_view text);
std::string encode(std::string_view bytes);

}  // namespace molarix::base64
