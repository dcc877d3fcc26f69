#pragma once

// Strict JSON reading for the program's own files and payloads: a key that occurs twice in an
// object the record reads, anything after the value, or a nesting deeper than
// json_bounded::MAX_DEPTH rejects the whole text. Linear in the text.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molarix::json_strict {

// Every key of every object is checked.
std::optional<nlohmann::json> parse(std::string_view text);

// A record whose top level knows only `known`: the values of other keys are skipped whatever
// they hold, repeated keys inside them included, and left out of the result. The top level
// itself and the values of the known keys are checked as above.
std::optional<nlohmann::json> parse_record(std::string_view text, std::initializer_list<std::string_view> known);

// The value of `key` when it holds a boolean; nothing when missing; an error state when present
// with another type is reported through `ok`.
std::optional<bool> boolean(const nlohmann::json& object, const char* key, bool& ok);
// The same for a text.
std::optional<std::string> text(const nlohmann::json& object, const char* key, bool& ok);

// A record's field: set from `key` when present with the field's type, left as it is when
// missing; another type clears `ok`.
void read_into(const nlohmann::json& object, const char* key, bool& field, bool& ok);
void read_into(const nlohmann::json& object, const char* key, std::string& field, bool& ok);

}  // namespace molarix::json_strict
