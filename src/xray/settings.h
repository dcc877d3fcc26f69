#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "xray/state.h"

namespace molarix::xray {

struct XraySettings {
    bool enabled = false;
    std::string clinic_id;
    std::string clinic_name;
    std::string device;  // "dentwin" or "nanopix"
    std::string folder;

    bool operator==(const XraySettings&) const = default;

    // Missing keys take their defaults and unknown ones are ignored; a wrong type, a key given
    // twice or text after the object rejects the whole record.
    static std::optional<XraySettings> parse(std::string_view text);
    static std::optional<XraySettings> from_json(const nlohmann::json& value);
    nlohmann::ordered_json to_json() const;
    // The file form: two-space indentation, keys in declaration order, no final line feed.
    std::string to_text() const;
};

// The same reading for a command argument; throws, as nlohmann's readers do, on an invalid record.
void from_json(const nlohmann::json& value, XraySettings& settings);

std::filesystem::path xray_dir(const XrayState& state);
std::filesystem::path settings_file(const XrayState& state);
std::filesystem::path key_file(const XrayState& state);

// Never fails: anything unreadable gives the defaults.
XraySettings load_settings(const XrayState& state);
std::expected<void, std::string> save_settings(const XrayState& state, const XraySettings& settings);

// Exactly 64 hexadecimal digits, either case: the only form a device key takes.
bool valid_device_key(std::string_view key);
// Present only for a key this computer sealed that is exactly 64 hexadecimal digits.
std::optional<std::string> load_device_key(const XrayState& state);
std::expected<void, std::string> save_device_key(const XrayState& state, std::string_view key);

}  // namespace molarix::xray
