#pragma once

// Text helpers for what the bridge reads from other programs' files.

#include <string>
#include <system_error>
#include <string_view>

namespace molarix::xray::text {

// Each byte becomes the character with the same code.
std::string latin1_to_utf8(std::string_view bytes);
// Removes Unicode white space from both ends of valid UTF-8 text; with `nul`, NULs as well.
// Text that is not UTF-8 is given back unchanged.
std::string trim(std::string_view text, bool nul = false);

// What the user reads about a failed write: the disk's state in words where it is the cause, the
// system's own text, cut, otherwise.
std::string disk_reason(std::error_code error);

}  // namespace molarix::xray::text
