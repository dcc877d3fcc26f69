#pragma once

// The Microscope tab's settings file, the sealed stream key and the options a stream starts with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "microscope/state.h"

namespace molarix::microscope {

inline constexpr std::string_view DEFAULT_SOURCE = "http://192.168.1.1:8080/?action=stream";

struct MicroscopeSettings {
    std::string source{DEFAULT_SOURCE};
    bool live = true;
    bool record = true;
    std::string quality = "1080";
    bool plaque_enabled = true;
    std::string plaque_title;
    std::string plaque_line1;
    std::string plaque_line2;

    bool operator==(const MicroscopeSettings&) const = default;

    // Missing keys take their defaults and unknown ones are ignored; a wrong type, a key given
    // twice or text after the object rejects the whole record.
    static std::optional<MicroscopeSettings> parse(std::string_view text);
    static std::optional<MicroscopeSettings> from_json(const nlohmann::json& value);
    nlohmann::ordered_json to_json() const;
    // The file form: two-space indentation, keys in declaration order.
    std::string to_text() const;
};

// The command argument's reading; throws, as nlohmann's readers do, on an invalid record.
void from_json(const nlohmann::json& value, MicroscopeSettings& settings);

struct StreamOptions {
    bool live = false;
    bool record = false;
    std::string quality;
    std::optional<std::string> overlay_png;  // Base64 of the caption plate's PNG
};

// Required keys and their types are checked; unknown keys are ignored. Throws on an invalid record.
void from_json(const nlohmann::json& value, StreamOptions& options);

std::filesystem::path data_dir(const StreamState& state);
std::filesystem::path settings_file(const StreamState& state);
std::filesystem::path key_file(const StreamState& state);
std::filesystem::path overlay_file(const StreamState& state);

// Never fails: anything unreadable gives the defaults.
MicroscopeSettings load_settings(const StreamState& state);
std::expected<void, std::string> save_settings(const StreamState& state, const MicroscopeSettings& settings);

// A blank key deletes the stored one.
std::expected<void, std::string> save_key(const StreamState& state, std::string_view key);
// The key this computer sealed, when it opens and is non-empty UTF-8.
std::optional<std::string> load_key(const StreamState& state);

// Unicode white space off both ends; a text that is not UTF-8 comes back as it is.
std::string trim(std::string_view text);
// The folder with its parents; the system's error text on failure.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

}  // namespace molarix::microscope
