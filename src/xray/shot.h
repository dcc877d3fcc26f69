#pragma once

// One X-ray image made ready for the CRM server, and the functions that fill its fields.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/image/image.h"

namespace molarix::xray {

struct Shot {
    std::string device;  // "dentwin" or "nanopix"
    std::string device_ref;
    std::string last_name;
    std::string first_name;
    std::string sex;      // "female" or "male"
    std::string shot_at;  // local "%Y-%m-%dT%H:%M"
    std::string file_name;
    std::string jpeg;  // Base64

    bool operator==(const Shot&) const = default;

    nlohmann::ordered_json to_json() const;
    // The same text as to_json().dump(), written straight out: a shot's picture is large.
    std::string to_text() const;
    // Every key required and a string; unknown keys ignored.
    static std::optional<Shot> from_json(const nlohmann::json& value);
};

// `text` as a JSON string, as nlohmann's compact writer gives it (ill-formed UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

inline constexpr std::uint32_t MAX_SIDE = 1400;
inline constexpr int JPEG_QUALITY = 78;

std::string device_ref(std::string_view card);
std::string normalize_sex(std::string_view sex);
std::string patient_label(const Shot& shot);
// The file's modification time, or now when it cannot be read.
std::string shot_at(const std::filesystem::path& image);

// The size a picture is scaled to so that it fits inside MAX_SIDE × MAX_SIDE.
struct Fit {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Fit&) const = default;
};
Fit fit_size(std::uint32_t width, std::uint32_t height);

// The Base64 of the picture's JPEG, or "сжатие: …".
std::expected<std::string, std::string> encode_jpeg(image::Image picture);

}  // namespace molarix::xray
