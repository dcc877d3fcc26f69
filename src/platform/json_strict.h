#pragma once

// Strict JSON reading for the program's own files and payloads: a key that occurs twice in any
// object, or anything after the value, rejects the whole text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molarix::json_strict {

std::optional<nlohmann::json> parse(std::string_view text);

// The value of `key` when it holds a boolean; nothing when missing; an error state when present
// with another type is reported through `ok`.
std::optional<bool> boolean(const nlohmann::json& object, const char* key, bool& ok);
// The same for a text.
std::optional<std::string> text(const nlohmann::json& object, const char* key, bool& ok);

}  // namespace molarix::json_strict
