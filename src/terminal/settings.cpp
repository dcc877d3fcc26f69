#include "terminal/settings.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "credentials/protect.h"
#include "platform/file_io.h"
#include "platform/json_strict.h"
#include "platform/utf8.h"
#include "terminal/state.h"

namespace molarix::terminal {
namespace {

std::unexpected<std::string> unwritable(const std::filesystem::path& dir, const std::error_code& reason) {
    return std::unexpected(fmt::format("Не удалось записать файлы терминала ({}): {}", dir.string(), reason.message()));
}

std::unexpected<std::string> unsealable(std::string_view reason) {
    return std::unexpected(fmt::format("Не удалось защитить пароли терминала: {}", reason));
}

// Folders for the user only: the secrets are sealed, the settings name the clinic's device.
std::expected<void, std::string> make_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unwritable(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    return {};
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes) {
    if (auto made = make_dir(path.parent_path()); !made) return made;
    if (auto written = file_io::replace(path, bytes, 0600); !written) return unwritable(path.parent_path(), written.error());
    return {};
}

// Also the plain length from which secret_stored works out the size of a sealed device key.
constexpr std::size_t DEVICE_KEY_LEN = 64;

bool valid_device_key(std::string_view key) {
    return key.size() == DEVICE_KEY_LEN && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// A missing key keeps its default, but a present one of the wrong type refuses the whole text: {}
// gives default settings, {"name": 5} gives nothing.
std::optional<TerminalSettings> TerminalSettings::parse(std::string_view text) {
    const auto value = json_strict::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    TerminalSettings s;
    bool ok = true;
    // Failures are gathered in ok and not returned at once, so the result is decided in one place
    // after all fields are read.
    const auto read_text = [&](const char* key, std::string& field) {
        const auto it = value->find(key);
        if (it == value->end()) return;
        if (!it->is_string()) ok = false;
        else field = it->get<std::string>();
    };
    read_text("terminal_id", s.terminal_id);
    read_text("name", s.name);
    read_text("model", s.model);
    read_text("serial", s.serial);
    read_text("mac", s.mac);
    read_text("sadp_mac", s.sadp_mac);
    read_text("firmware", s.firmware);
    read_text("ip", s.ip);
    read_text("scheme", s.scheme);
    read_text("push_host", s.push_host);
    read_text("push_path", s.push_path);
    read_text("push_protocol", s.push_protocol);
    read_text("push_user", s.push_user);
    read_text("tls_pin", s.tls_pin);
    if (const auto it = value->find("push_port"); it != value->end()) {
        // Checked before narrowing: 70000 cast to 16 bits would become 4464. Negative and
        // fractional numbers are not unsigned in the parsed JSON and are refused too.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) ok = false;
        else s.push_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    if (const auto applied = json_strict::boolean(*value, "push_applied", ok)) s.push_applied = *applied;
    if (!ok) return std::nullopt;
    return s;
}

// The keys must stay the same as those in parse, since a renamed one would be read back as missing
// and silently take its default. No password or device key belongs here, because this text is
// stored unsealed.
nlohmann::ordered_json TerminalSettings::to_json() const {
    return {{"terminal_id", terminal_id}, {"name", name},
            {"model", model},             {"serial", serial},
            {"mac", mac},                 {"sadp_mac", sadp_mac},
            {"firmware", firmware},       {"ip", ip},
            {"scheme", scheme},           {"push_host", push_host},
            {"push_port", push_port},     {"push_path", push_path},
            {"push_protocol", push_protocol}, {"push_user", push_user},
            {"push_applied", push_applied},   {"tls_pin", tls_pin}};
}

std::filesystem::path terminal_dir(const TerminalState& state) { return state.data_dir / "terminal"; }
std::filesystem::path settings_file(const TerminalState& state) { return terminal_dir(state) / "settings.json"; }

// A missing file and a damaged one both give defaults, so callers cannot tell them apart from the
// result.
TerminalSettings load_settings(const TerminalState& state) {
    const auto text = file_io::read(settings_file(state));
    if (!text) return {};
    return TerminalSettings::parse(*text).value_or(TerminalSettings{});
}

std::expected<void, std::string> save_settings(const TerminalState& state, const TerminalSettings& settings) {
    // The replace handler turns invalid UTF-8, such as a broken device name, into replacement
    // characters; the default handler would throw and the save would be lost.
    return write(settings_file(state),
                 settings.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Each kind needs its own file, or saving one secret would overwrite another. The push password is
// returned after the switch, so every path gives a name.
std::filesystem::path secret_file(const TerminalState& state, Secret kind) {
    switch (kind) {
        case Secret::DeviceKey: return terminal_dir(state) / "device.key";
        case Secret::AdminPassword: return terminal_dir(state) / "admin.pass";
        case Secret::PushPassword: break;
    }
    return terminal_dir(state) / "push.pass";
}

namespace {

// Takes the result of opening, failed or not. Empty or invalid UTF-8 text is no secret, and a
// device key must also be 64 hex digits.
std::optional<std::string> usable_secret(Secret kind, std::expected<std::string, std::string> secret) {
    if (!secret || !utf8::valid(*secret) || secret->empty()) return std::nullopt;
    if (kind == Secret::DeviceKey && !valid_device_key(*secret)) return std::nullopt;
    return std::move(*secret);
}

}  // namespace

// A missing file, a failed opening and an unusable content all look the same to the caller:
// nothing.
std::optional<std::string> load_secret(const TerminalState& state, Secret kind) {
    const auto sealed = file_io::read(secret_file(state, kind));
    if (!sealed) return std::nullopt;
    return usable_secret(kind, keychain::protect(*sealed, keychain::Direction::Open));
}

bool secret_stored(const TerminalState& state, Secret kind) {
    const auto sealed = file_io::read(secret_file(state, kind));
    if (!sealed) return false;
    // When the secret can be opened this way, its content decides, by the same rules as in
    // load_secret.
    if (auto opened = keychain::open_if_key_at_hand(*sealed)) return usable_secret(kind, std::move(*opened)).has_value();
    if (!keychain::has_sealed_form(*sealed)) return false;
    // Without the content only the size can speak: a device key must be exactly 64 bytes plus the
    // sealing overhead, a password at least one byte more than the overhead.
    return kind == Secret::DeviceKey ? sealed->size() == DEVICE_KEY_LEN + keychain::SEALED_OVERHEAD
                                     : sealed->size() > keychain::SEALED_OVERHEAD;
}

std::expected<void, std::string> save_secret(const TerminalState& state, Secret kind, std::string_view bytes) {
    if (auto made = make_dir(terminal_dir(state)); !made) return made;
    auto sealed = keychain::protect(bytes, keychain::Direction::Seal);
    if (!sealed) return unsealable(sealed.error());
    return write(secret_file(state, kind), *sealed);
}

std::expected<void, std::string> check_storage(const TerminalState& state) {
    const auto probe = terminal_dir(state) / ".pairing-check";
    if (auto written = write(probe, ""); !written) return written;
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    if (auto sealing = keychain::can_seal(); !sealing) return unsealable(sealing.error());
    return {};
}

}  // namespace molarix::terminal
