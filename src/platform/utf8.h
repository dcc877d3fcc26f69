#pragma once

// UTF-8 handling shared by the modules that check or show texts from pages, files and servers.

#include <optional>
#include <string>
#include <string_view>

namespace molarix::utf8 {

// The code points of a well-formed UTF-8 text; nothing for any ill-formed sequence.
std::optional<std::u32string> decode(std::string_view text);
std::string encode(std::u32string_view points);
bool valid(std::string_view text);

// Ill-formed sequences replaced by U+FFFD, one per maximal ill-formed part.
std::string lossy(std::string_view bytes);

// The Unicode lower-case form; a text that is not UTF-8 is folded in its ASCII letters only.
std::string lower(std::string_view text);

std::string upper(std::string_view text);

// Unicode White_Space.
bool is_space(char32_t c);

}  // namespace molarix::utf8
