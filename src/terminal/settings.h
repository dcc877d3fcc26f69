#pragma once

// The paired terminal's record and its three sealed secrets, in the data folder's "terminal"
// folder. Readers never fail: anything missing, broken or sealed elsewhere reads as not set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molarix::terminal {

struct TerminalState;

struct TerminalSettings {
    std::string terminal_id;
    std::string name;
    std::string model;
    std::string serial;  // empty: no terminal is paired
    std::string mac;
    std::string sadp_mac;
    std::string firmware;
    std::string ip;
    std::string scheme;  // "http" or "https"
    std::string push_host;
    std::uint16_t push_port = 0;
    std::string push_path;
    std::string push_protocol;
    std::string push_user;
    bool push_applied = false;
    // The https public-key pin taken at pairing ("sha256//..."); empty over http. Files written
    // before pins existed simply lack the key.
    std::string tls_pin;

    bool operator==(const TerminalSettings&) const = default;

    // Missing keys take their defaults, unknown ones are ignored; a wrong type, a key given
    // twice or a port above 65535 rejects the whole record.
    static std::optional<TerminalSettings> parse(std::string_view text);
    nlohmann::ordered_json to_json() const;
};

std::filesystem::path terminal_dir(const TerminalState& state);
std::filesystem::path settings_file(const TerminalState& state);

TerminalSettings load_settings(const TerminalState& state);
std::expected<void, std::string> save_settings(const TerminalState& state, const TerminalSettings& settings);

enum class Secret { DeviceKey, AdminPassword, PushPassword };

std::filesystem::path secret_file(const TerminalState& state, Secret kind);
// Present only when the file opens on this computer, is UTF-8 and passes the kind's rule
// (device key: 64 hexadecimal digits; passwords: not empty).
std::optional<std::string> load_secret(const TerminalState& state, Secret kind);
// Whether load_secret would find the secret, told without ever waiting on the keychain: with the
// key not yet read (or being read behind the user's prompt) a file of the right sealed form counts.
bool secret_stored(const TerminalState& state, Secret kind);
std::expected<void, std::string> save_secret(const TerminalState& state, Secret kind, std::string_view bytes);

// Whether the settings and secrets could be written now: the folder made, a secret sealed and a
// file written and taken away there. Pairing asks first, since what it is given in exchange for
// the clinic's one-time code is lost when it cannot be kept. The first failure, for the page.
std::expected<void, std::string> check_storage(const TerminalState& state);

}  // namespace molarix::terminal
