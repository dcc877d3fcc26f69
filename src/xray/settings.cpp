#include "xray/settings.h"

#include <algorithm>
#include <stdexcept>

#include "credentials/protect.h"
#include "platform/json_strict.h"
#include "xray/files.h"

namespace molarix::xray {

std::optional<XraySettings> XraySettings::parse(std::string_view text) {
    const auto value = json_strict::parse_record(text, {"enabled", "clinic_id", "clinic_name", "device", "folder"});
    if (!value) return std::nullopt;
    return from_json(*value);
}

std::optional<XraySettings> XraySettings::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    XraySettings s;
    // One flag gathers the outcome of all five reads, so a single bad value rejects the record
    // instead of mixing stored values with defaults.
    bool ok = true;
    const auto read = [&](const char* key, auto& field) { json_strict::read_into(value, key, field, ok); };
    read("enabled", s.enabled);
    read("clinic_id", s.clinic_id);
    read("clinic_name", s.clinic_name);
    read("device", s.device);
    read("folder", s.folder);
    if (!ok) return std::nullopt;
    return s;
}

// ordered_json keeps the keys as listed here; the plain json type would sort them and put
// clinic_id before enabled.
nlohmann::ordered_json XraySettings::to_json() const {
    return {{"enabled", enabled}, {"clinic_id", clinic_id}, {"clinic_name", clinic_name}, {"device", device},
            {"folder", folder}};
}

std::string XraySettings::to_text() const {
    // Non-ASCII letters are written as they are, and the replace handler puts U+FFFD for invalid
    // UTF-8 where the default one would throw.
    return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// nlohmann finds this by its name when a value is converted to XraySettings. On a throw the target
// is unchanged.
void from_json(const nlohmann::json& value, XraySettings& settings) {
    auto read = XraySettings::from_json(value);
    if (!read) throw std::invalid_argument("not an X-ray settings record");
    settings = std::move(*read);
}

std::filesystem::path xray_dir(const XrayState& state) { return state.data_dir / "xray"; }
std::filesystem::path settings_file(const XrayState& state) { return xray_dir(state) / "settings.json"; }
std::filesystem::path key_file(const XrayState& state) { return xray_dir(state) / "device.key"; }

XraySettings load_settings(const XrayState& state) {
    const auto text = read_file(settings_file(state));
    if (!text) return {};
    // A rejected file gives the same result as a missing one, with enabled false.
    return XraySettings::parse(*text).value_or(XraySettings{});
}

std::expected<void, std::string> save_settings(const XrayState& state, const XraySettings& settings) {
    auto saved = make_private_dir(xray_dir(state));
    if (saved) saved = replace_file(settings_file(state), settings.to_text());
    if (!saved) return std::unexpected(saved.error().message());
    return {};
}

bool valid_device_key(std::string_view key) {
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// No file, a failed opening and a wrong form all give nothing, so the caller cannot tell them
// apart.
std::optional<std::string> load_device_key(const XrayState& state) {
    const auto sealed = read_file(key_file(state));
    if (!sealed) return std::nullopt;
    auto key = keychain::protect(*sealed, keychain::Direction::Open);
    if (!key || !valid_device_key(*key)) return std::nullopt;
    return std::move(*key);
}

std::expected<void, std::string> save_device_key(const XrayState& state, std::string_view key) {
    if (auto made = make_private_dir(xray_dir(state)); !made) return std::unexpected(made.error().message());
    auto sealed = keychain::protect(key, keychain::Direction::Seal);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto written = replace_file(key_file(state), *sealed); !written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace molarix::xray
