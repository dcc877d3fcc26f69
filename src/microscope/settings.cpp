/*
 * Keeps the tab's settings, the stream key and the path of the caption plate in the "microscope"
 * folder under state.data_dir. Settings travel as JSON: load_settings goes through parse and
 * from_json, save_settings through to_text and to_json. The key is trimmed and sealed by save_key
 * before it is written, and load_key opens it again. Both save paths create the folder first, and
 * the free from_json overloads turn command arguments into the same types.
 */
#include "microscope/settings.h"

#include <stdexcept>
#include <system_error>

#include "credentials/protect.h"
#include "platform/file_io.h"
#include "platform/json_strict.h"
#include "platform/utf8.h"

namespace molarix::microscope {
namespace {

// Read and write for the owner alone; used for both the settings and the key.
constexpr mode_t PRIVATE_FILE = 0600;

}  // namespace

std::optional<MicroscopeSettings> MicroscopeSettings::parse(std::string_view text) {
    const auto value = json_strict::parse(text);
    if (!value) return std::nullopt;
    return from_json(*value);
}

std::optional<MicroscopeSettings> MicroscopeSettings::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    MicroscopeSettings s;
    bool ok = true;
    // All the reads share one flag, which is tested once at the end, so a single bad field
    // discards the record instead of leaving it half filled.
    const auto read = [&](const char* key, auto& field) { json_strict::read_into(value, key, field, ok); };
    read("source", s.source);
    read("live", s.live);
    read("record", s.record);
    read("quality", s.quality);
    read("plaque_enabled", s.plaque_enabled);
    read("plaque_title", s.plaque_title);
    read("plaque_line1", s.plaque_line1);
    read("plaque_line2", s.plaque_line2);
    if (!ok) return std::nullopt;
    return s;
}

nlohmann::ordered_json MicroscopeSettings::to_json() const {
    return {{"source", source},
            {"live", live},
            {"record", record},
            {"quality", quality},
            {"plaque_enabled", plaque_enabled},
            {"plaque_title", plaque_title},
            {"plaque_line1", plaque_line1},
            {"plaque_line2", plaque_line2}};
}

std::string MicroscopeSettings::to_text() const {
    return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void from_json(const nlohmann::json& value, MicroscopeSettings& settings) {
    // Read into a temporary first, so the caller's settings are unchanged when the record is
    // refused.
    auto read = MicroscopeSettings::from_json(value);
    if (!read) throw std::invalid_argument("not a microscope settings record");
    settings = std::move(*read);
}

// A missing key makes at() throw and a wrong type makes get() throw. The fields are filled one by
// one, so options may be partly changed when that happens.
void from_json(const nlohmann::json& value, StreamOptions& options) {
    if (!value.is_object()) throw std::invalid_argument("not a stream options record");
    options.live = value.at("live").get<bool>();
    options.record = value.at("record").get<bool>();
    options.quality = value.at("quality").get<std::string>();
    const auto overlay = value.find("overlay_png");
    // Cleared first so that a reused object does not keep an earlier plate; an absent key and an
    // explicit null both leave it empty.
    options.overlay_png.reset();
    if (overlay != value.end() && !overlay->is_null()) options.overlay_png = overlay->get<std::string>();
}

std::filesystem::path data_dir(const StreamState& state) { return state.data_dir / "microscope"; }
std::filesystem::path settings_file(const StreamState& state) { return data_dir(state) / "settings.json"; }
std::filesystem::path key_file(const StreamState& state) { return data_dir(state) / "stream.key"; }
std::filesystem::path overlay_file(const StreamState& state) { return data_dir(state) / "overlay.png"; }

MicroscopeSettings load_settings(const StreamState& state) {
    const auto text = file_io::read(settings_file(state));
    if (!text) return {};
    // A rejected file gives the defaults for every field, even those it held correctly, and the
    // file itself is left alone.
    return MicroscopeSettings::parse(*text).value_or(MicroscopeSettings{});
}

std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Only the error code is tested, because create_directories returns false without an error
    // when the folder already exists.
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> save_settings(const StreamState& state, const MicroscopeSettings& settings) {
    if (auto made = make_dirs(data_dir(state)); !made) return made;
    if (auto written = file_io::replace(settings_file(state), settings.to_text(), PRIVATE_FILE); !written)
        return std::unexpected(written.error().message());
    return {};
}

// Works on code points, not bytes, so that white space of several bytes is removed whole. A text
// of nothing but white space ends with begin equal to end and gives an empty string.
std::string trim(std::string_view text) {
    const auto points = utf8::decode(text);
    if (!points) return std::string(text);
    std::size_t begin = 0;
    std::size_t end = points->size();
    while (begin < end && utf8::is_space((*points)[begin])) ++begin;
    while (end > begin && utf8::is_space((*points)[end - 1])) --end;
    return utf8::encode(std::u32string_view(*points).substr(begin, end - begin));
}

std::expected<void, std::string> save_key(const StreamState& state, std::string_view key) {
    const std::string trimmed = trim(key);
    if (trimmed.empty()) {
        std::error_code ignored;
        std::filesystem::remove(key_file(state), ignored);
        return {};
    }
    if (auto made = make_dirs(data_dir(state)); !made) return made;
    // Sealing comes before the write, so a failure here leaves the stored key as it was.
    auto sealed = keychain::protect(trimmed, keychain::Direction::Seal);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto written = file_io::replace(key_file(state), *sealed, PRIVATE_FILE); !written)
        return std::unexpected(written.error().message());
    return {};
}

std::optional<std::string> load_key(const StreamState& state) {
    const auto sealed = file_io::read(key_file(state));
    if (!sealed) return std::nullopt;
    auto key = keychain::protect(*sealed, keychain::Direction::Open);
    // The result goes into the stream's target and into the list of masked secrets, so an empty or
    // malformed key counts as having none.
    if (!key || key->empty() || !utf8::valid(*key)) return std::nullopt;
    return std::move(*key);
}

}  // namespace molarix::microscope
