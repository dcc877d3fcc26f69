#include "lib/settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/json_strict.h"
#include "platform/log.h"

namespace molarix {
namespace {

std::filesystem::path settings_path() { return molarix_data_dir() / "settings.json"; }

// The folder the system reports for per-user application data, or nothing.
std::optional<std::filesystem::path> application_support_dir() {
#ifdef __APPLE__
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / "Library" / "Application Support";
#else
    // A relative XDG_DATA_HOME is passed over like an unset or empty one, and the search goes on
    // to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
#endif
    return std::nullopt;
}

}  // namespace

std::filesystem::path molarix_data_dir() {
    // Without a usable home folder the path becomes ./Molarix, relative to the working directory.
    return application_support_dir().value_or(std::filesystem::path(".")) / "Molarix";
}

AppSettings AppSettings::parse(std::string_view text) {
    const auto json = json_strict::parse_record(text, {"notifications_enabled", "mobile_mode"});
    if (!json || !json->is_object()) return {};
    bool ok = true;
    const auto notifications = json_strict::boolean(*json, "notifications_enabled", ok);
    const auto mobile = json_strict::boolean(*json, "mobile_mode", ok);
    // notifications_enabled is required and mobile_mode is optional. {"mobile_mode": true} alone
    // gives the defaults, so mobile mode stays off; {"notifications_enabled": false} alone is
    // accepted, with mobile mode off.
    if (!ok || !notifications) return {};
    return {.notifications_enabled = *notifications, .mobile_mode = mobile.value_or(false)};
}

std::string AppSettings::to_text() const {
    return std::string("{\n  \"notifications_enabled\": ") + (notifications_enabled ? "true" : "false") +
           ",\n  \"mobile_mode\": " + (mobile_mode ? "true" : "false") + "\n}";
}

AppSettings AppSettings::load() {
    std::ifstream in(settings_path(), std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return {};
    return parse(text);
}

std::expected<void, std::error_code> AppSettings::save() const {
    const auto path = settings_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Replaced whole: a write cut by the end of the process or by a full disk leaves the old file.
    auto written = file_io::replace(path, to_text(), 0666);
    if (!written) log::warn("settings not saved to {}: {}", path.string(), written.error().message());
    return written;
}

std::string settings_not_saved_message(std::error_code error) {
    return fmt::format("Не удалось сохранить настройки: {}. Переключатель остался в прежнем положении.",
                       file_io::describe(error));
}

std::optional<UnreadPayload> UnreadPayload::parse(std::string_view text) {
    const auto json = json_strict::parse_record(text, {"count"});
    if (!json || !json->is_object()) return std::nullopt;
    const auto it = json->find("count");
    if (it == json->end()) return std::nullopt;
    // Integers only: 3.0 is a number in JSON text but not a count.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // The range is checked before narrowing: 4294967296 would otherwise turn into 0.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return UnreadPayload{static_cast<std::uint32_t>(value)};
    }
    // Covers a count stored as a signed integer; a negative one falls through to nothing.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        const auto value = it->get<std::int64_t>();
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return UnreadPayload{static_cast<std::uint32_t>(value)};
    }
    return std::nullopt;
}

}  // namespace molarix
