/*
 * Reads loosely typed JSON values without throwing on an unexpected type: text and num convert one
 * value, and text_at and num_at look up a key and pass the value on to them.
 */
#include "terminal/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace molarix::terminal {

std::optional<std::string> text(const nlohmann::json& value) {
    // The number 17 becomes "17", the same as the string "17".
    if (value.is_number()) return value.dump();
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return std::nullopt;
}

std::optional<std::uint64_t> num(const nlohmann::json& value) {
    // Tested first because the library's integer test also accepts unsigned values, and those
    // above the signed maximum would not survive the int64 read below.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isnan(v) || v < 0) return std::nullopt;
        // The bound is 2 to the 64th; casting a double that large to a 64-bit integer is
        // undefined, so it is capped here.
        if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view s = value.get_ref<const std::string&>();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    // One sign is dropped after trimming: " +5 " gives 5, while "++5" and "+ 5" fail the digit
    // check.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (const char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits too large for 64 bits give nothing, whereas an oversized float is capped.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : text(*it);
}

std::optional<std::uint64_t> num_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : num(*it);
}

}  // namespace molarix::terminal
