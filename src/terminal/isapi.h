#pragma once

// The terminal's management interface: HTTP(S) requests to "/ISAPI/..." on its LAN address,
// digest-authenticated as "admin". A handle is opened by probing the device information (https
// first unless the caller prefers http) and then carries every request of one operation, reusing
// its connection and its last digest challenge. All calls block; none runs on the main thread.
//
// Safety of the https side: terminals carry self-signed certificates, so the certificate itself
// is not checked; instead the SHA-256 of its public key is pinned at pairing (`peer_pin`) and
// every later handle is opened with that pin (`TlsPolicy`). A terminal paired over https is never
// contacted over http.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/udp.h"
#include "terminal/digest.h"

namespace molarix::terminal {

inline constexpr auto ISAPI_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto ISAPI_EXTENDED_TIMEOUT = std::chrono::seconds(60);  // fingerprint capture only
inline constexpr auto ISAPI_CONNECT_TIMEOUT = std::chrono::seconds(4);

struct IsapiError {
    enum class Kind : std::uint8_t {
        Unreachable,  // nothing sent or no reply head came
        Auth,         // the admin password was refused
        Status,       // a status outside 2xx, or a 2xx whose body reports a failure or is unusable
        CertChanged,  // the https key is not the one pinned at pairing; nothing was sent
        Unsupported,  // the terminal asks for a digest algorithm this client does not compute
        TooLarge,     // the terminal's answers add up to more than the program takes in
    };
    Kind kind = Kind::Unreachable;
    std::uint16_t code = 0;  // Status
    std::string body;        // Status: the reply text; Unsupported: the algorithm asked for; TooLarge: the text

    static IsapiError unreachable() { return {}; }
    static IsapiError auth() { return {Kind::Auth, 0, {}}; }
    static IsapiError status(std::uint16_t code, std::string body) { return {Kind::Status, code, std::move(body)}; }
    static IsapiError cert_changed() { return {Kind::CertChanged, 0, {}}; }
    static IsapiError unsupported(std::string algorithm) { return {Kind::Unsupported, 0, std::move(algorithm)}; }
    static IsapiError too_large(std::string text) { return {Kind::TooLarge, 0, std::move(text)}; }

    // The Russian text shown for the error.
    std::string text() const;
    bool operator==(const IsapiError&) const = default;
};

inline constexpr const char* UNREACHABLE_TEXT = "терминал не отвечает в локальной сети";
inline constexpr const char* AUTH_TEXT = "терминал не принял пароль admin";
inline constexpr const char* CERT_CHANGED_TEXT =
    "сертификат терминала изменился — связь прервана, ничего не отправлено; если терминал заменили или "
    "сбросили, подключите его заново";

struct DeviceInfo {
    std::string name;
    std::string model;
    std::string serial;
    std::string mac;
    std::string firmware;  // version and release date joined by a blank, either left out when empty
    bool operator==(const DeviceInfo&) const = default;
};

DeviceInfo parse_device_info(std::string_view xml);

// How a handle may reach the terminal over https.
struct TlsPolicy {
    std::string pin;          // "sha256//..." from the pairing; empty: any key (and peer_pin tells it)
    bool https_only = false;  // the terminal was paired over https: http is never tried
};

struct Body {
    std::string content_type;
    std::string text;
};

// A JSON body; text that is not UTF-8 (a name as the terminal sent it) goes out replaced.
Body json_body(const nlohmann::json& value);

class Isapi {
public:
    struct Opened;
    // Probes GET /ISAPI/System/deviceInfo: https, http, https, http (http first when `preferred`
    // is exactly "http"; only https under `https_only`). Unreachable moves on to the next probe;
    // any other error ends the opening at once.
    static std::expected<Opened, IsapiError> open(net::Ipv4 ip, std::string_view preferred, std::string password,
                                                  const TlsPolicy& tls = {});

    // One request to base_url + `path` ("/ISAPI/...", query string allowed), digest-authenticated,
    // at most three sends. The reply body of a 2xx.
    std::expected<std::string, IsapiError> call_for(std::string_view method, std::string_view path,
                                                    const std::optional<Body>& body = std::nullopt,
                                                    bool extended_timeout = false);
    // PUT application/xml; success unless the reply's statusCode is present and not "1".
    std::expected<void, IsapiError> put_xml(std::string_view path, std::string_view xml);
    // POST compact JSON; a reply that is not JSON is Status 200 with the reply.
    std::expected<nlohmann::json, IsapiError> post_json(std::string_view path, const nlohmann::json& value);

    const std::string& base_url() const;  // "https://192.168.1.64"
    const std::string& scheme() const;    // "http" or "https"
    net::Ipv4 ip() const;
    // The key pin of the https connection the probe used (empty over http): what pairing stores.
    std::string peer_pin() const;

    Isapi(Isapi&&) noexcept;
    Isapi& operator=(Isapi&&) noexcept;
    ~Isapi();

private:
    struct Shared;
    explicit Isapi(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

struct Isapi::Opened {
    Isapi isapi;
    DeviceInfo info;
};

// PUT compact JSON; success when the reply's statusCode reads as 1 or its statusString is "ok"
// in any case, else "терминал не подтвердил запись (...)" or the request error's text.
std::expected<void, std::string> put_json(Isapi& isapi, std::string_view path, const nlohmann::json& value);

}  // namespace molarix::terminal
