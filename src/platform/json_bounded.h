#pragma once

// Parsing JSON that comes from outside (pages, devices, servers, files read back). nlohmann's
// parser, copy, dump and destructor all recurse once per nesting level, so a value nested
// deeper than anything we or our peers send is refused before it is parsed.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molarix::json_bounded {

// Nothing the program or its peers send comes near it.
inline constexpr std::size_t MAX_DEPTH = 64;

// True when no array or object in `text` opens deeper than `max_depth`. One pass; strings and
// their escapes are skipped, so a bracket inside a text does not count. Says nothing of whether
// the text is valid JSON.
bool within_depth(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// The parsed value, or a discarded one (`is_discarded()`) when the text is not JSON or nests
// too deep: a drop-in for `parse(text, nullptr, false)`.
nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

}  // namespace molarix::json_bounded
