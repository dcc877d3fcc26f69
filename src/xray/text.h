#pragma once

// UTF-8 helpers for the texts the bridge reads from other programs' files and paths.

#include <string>
#include <string_view>

namespace molarix::xray::text {

bool valid_utf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// Each byte becomes the character with the same code.
std::string latin1_to_utf8(std::string_view bytes);
// Removes Unicode white space from both ends of valid UTF-8 text; with `nul`, NULs as well.
std::string trim(std::string_view text, bool nul = false);
// Lowercases ASCII and Cyrillic capitals.
std::string lower(std::string_view text);

}  // namespace molarix::xray::text
