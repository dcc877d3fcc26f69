#pragma once

// Lenient readers of one JSON value from a terminal or CRM server reply, where a number may come
// as a text and a text as a number.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace molarix::terminal {

// A number in its printed decimal form, or a non-empty string; nothing for anything else.
std::optional<std::string> text(const nlohmann::json& value);

// A non-negative integer, a non-negative float truncated (saturated at the 64-bit maximum), or a
// string of decimal digits with an optional "+" and blanks around; nothing for anything else.
std::optional<std::uint64_t> num(const nlohmann::json& value);

// `object[key]` read by text() or num(); nothing when `object` is not an object or lacks the key.
std::optional<std::string> text_at(const nlohmann::json& object, const char* key);
std::optional<std::uint64_t> num_at(const nlohmann::json& object, const char* key);

}  // namespace molarix::terminal
