/*
 * Carries every request to one terminal over a single handle and turns the replies into values or
 * an IsapiError. Opening probes each scheme with a fresh handle and keeps the first that returns
 * device information with a serial number. That probe goes through the same request loop as later
 * calls, so the digest challenge it earned stays in the shared state and later requests can answer
 * it on their first send. The XML and JSON helpers sit on top of that loop and also read the 2xx
 * body, because the terminal can report a failure inside it.
 */
#include "terminal/isapi.h"


#include <fmt/format.h>

#include "platform/json_bounded.h"
#include "platform/origin.h"
#include "terminal/json_read.h"
#include "terminal/peer_text.h"
#include "terminal/xml.h"

namespace molarix::terminal {

// Lives on the heap because the mutex and the atomic cannot be moved, while the handle that owns
// them must be.
struct Isapi::Shared {
    Shared(std::string scheme_, net::Ipv4 ip_, std::string password_, std::string pin)
        : base_url(fmt::format("{}://{}", scheme_, ip_.text())),
          password(std::move(password_)),
          scheme(std::move(scheme_)),
          ip(ip_),
          client(std::move(pin)) {}

    // Members are initialized in declaration order, so this must stay above `scheme`: it formats
    // `scheme_` before the constructor moves that string away.
    std::string base_url;
    std::string password;
    std::string scheme;
    net::Ipv4 ip;
    http::DeviceClient client;
    // Guards `challenge`, and is held just long enough to copy or replace it, not during a send.
    std::mutex challenge_mutex;
    std::optional<Challenge> challenge;
    // Counts the answers given to the current challenge. It goes back to 0 when a new challenge is
    // stored, so the first answer to each carries 1.
    std::atomic<std::uint32_t> nonce_count{0};
};

std::string IsapiError::text() const {
    switch (kind) {
        case Kind::Unreachable: return UNREACHABLE_TEXT;
        case Kind::Auth: return AUTH_TEXT;
        case Kind::CertChanged: return CERT_CHANGED_TEXT;
        case Kind::Unsupported:
            return fmt::format("алгоритм входа {} не поддерживается: терминал не предложил вход по MD5", peer_text(body));
        case Kind::TooLarge: return body;
        case Kind::Status: break;
    }
    // The detail is looked up in XML first and then in JSON, since the terminal answers in either.
    // Code 403 with subStatusCode "notSupport" reads "терминал отказал (403, notSupport)"; with no
    // detail, or an empty one, it is just "(403)".
    std::optional<std::string> detail = xml_tag(body, "subStatusCode");
    if (!detail) detail = xml_tag(body, "statusString");
    if (!detail) {
        const auto json = json_bounded::parse(body);
        if (json.is_object())
            if (const auto it = json.find("subStatusCode"); it != json.end() && it->is_string()) detail = it->get<std::string>();
    }
    return fmt::format("терминал отказал ({}{})", code, detail && !detail->empty() ? ", " + peer_text(*detail) : "");
}

DeviceInfo parse_device_info(std::string_view xml) {
    // These go into the journal, the log and the server's records of the terminal.
    const auto read = [&](const char* tag) { return peer_text(xml_tag(xml, tag).value_or("")); };
    DeviceInfo info{read("deviceName"), read("model"), read("serialNumber"), read("macAddress"), read("firmwareVersion")};
    if (const std::string date = read("firmwareReleasedDate"); !date.empty())
        info.firmware = info.firmware.empty() ? date : info.firmware + " " + date;
    return info;
}

Isapi::Isapi(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
// The move operations and the destructor are defined here because `Shared` is incomplete in the
// header and unique_ptr needs the full type to delete it. A moved-from handle holds null, and the
// accessors and requests dereference it, so it may only be assigned to or destroyed.
Isapi::Isapi(Isapi&&) noexcept = default;
Isapi& Isapi::operator=(Isapi&&) noexcept = default;
Isapi::~Isapi() = default;

const std::string& Isapi::base_url() const { return shared_->base_url; }
const std::string& Isapi::scheme() const { return shared_->scheme; }
net::Ipv4 Isapi::ip() const { return shared_->ip; }
std::string Isapi::peer_pin() const { return shared_->scheme == "https" ? shared_->client.peer_key() : std::string(); }

std::expected<Isapi::Opened, IsapiError> Isapi::open(net::Ipv4 ip, std::string_view preferred, std::string password,
                                                     const TlsPolicy& tls) {
    std::vector<std::string> order{"https", "http"};
    // `https_only` is tested before `preferred`, so a caller preferring http cannot bring http
    // back. The two rounds then probe https twice.
    if (tls.https_only) order = {"https"};
    else if (preferred == "http") order = {"http", "https"};
    for (int round = 0; round < 2; ++round) {
        for (const auto& scheme : order) {
            // The password is copied, not moved, because a later probe may need it again. The pin
            // goes to the https client alone.
            Isapi isapi(std::make_unique<Shared>(scheme, ip, password, scheme == "https" ? tls.pin : std::string()));
            if (!isapi.shared_->client.valid()) return std::unexpected(IsapiError::unreachable());
            auto reply = isapi.call_for("GET", "/ISAPI/System/deviceInfo");
            if (!reply) {
                // Only silence leads to the next probe. A changed key or a refused password
                // returns here, so neither is followed by an attempt over the other scheme.
                if (reply.error().kind == IsapiError::Kind::Unreachable) continue;
                return std::unexpected(std::move(reply.error()));
            }
            // A 2xx without a serial number does not count as a terminal; its text travels in the
            // error.
            const auto serial = xml_tag(*reply, "serialNumber");
            if (!serial || serial->empty()) return std::unexpected(IsapiError::status(200, std::move(*reply)));
            DeviceInfo info = parse_device_info(*reply);
            return Opened{std::move(isapi), std::move(info)};
        }
    }
    return std::unexpected(IsapiError::unreachable());
}

std::expected<std::string, IsapiError> Isapi::call_for(std::string_view method, std::string_view path,
                                                       const std::optional<Body>& body, bool extended_timeout) {
    Shared& s = *shared_;
    // Each pass either returns or adds one 401, and the third 401 ends the request, which bounds
    // the loop to three sends.
    int unauthorized = 0;
    // On a fresh handle send 1 goes out without credentials, its 401 brings the challenge, and
    // send 2 answers it. With a challenge kept from an earlier request, send 1 already carries an
    // answer, and a 401 to it merely renews the challenge, since the old nonce may have run out.
    for (int send = 1;; ++send) {
        std::optional<Challenge> cached;
        {
            std::lock_guard lock(s.challenge_mutex);
            cached = s.challenge;
        }
        http::Request request;
        request.method = std::string(method);
        request.url = s.base_url + std::string(path);
        request.timeout = extended_timeout ? ISAPI_EXTENDED_TIMEOUT : ISAPI_TIMEOUT;
        request.connect_timeout = ISAPI_CONNECT_TIMEOUT;
        if (body) {
            request.content_type = body->content_type;
            request.body = body->text;
        }
        // The digest covers `path` with its query string, not the full URL, and takes a new count
        // and a new random value for every send.
        if (cached)
            request.headers.emplace_back(
                "Authorization", digest_authorization(*cached, s.password, method, path, s.nonce_count.fetch_add(1) + 1,
                                                      secure_hex16()));

        auto reply = s.client.send(request);
        if (!reply)
            return std::unexpected(reply.error().key_changed ? IsapiError::cert_changed() : IsapiError::unreachable());
        if (reply->status == 401) {
            ++unauthorized;
            auto pick = pick_challenge(reply->header_values("WWW-Authenticate"));
            // An unsupported algorithm is reported only when no offered challenge can be used.
            if (!pick.challenge) {
                if (pick.unsupported_algorithm) return std::unexpected(IsapiError::unsupported(*pick.unsupported_algorithm));
                return std::unexpected(IsapiError::auth());
            }
            // A repeated 401 to a request that carried our answer is a refused password, unless
            // the terminal says it only let the nonce expire.
            if (cached && send != 1 && !pick.challenge->stale) return std::unexpected(IsapiError::auth());
            {
                // The new challenge and the zeroed count belong together: a count carried over
                // from the old nonce would not start at 1.
                std::lock_guard lock(s.challenge_mutex);
                s.challenge = std::move(pick.challenge);
                s.nonce_count = 0;
            }
            if (unauthorized == 3) return std::unexpected(IsapiError::auth());
            continue;
        }
        // A body that did not arrive whole is passed on as empty text, so callers do not parse a
        // fragment.
        std::string text = reply->body_complete ? reply->text() : std::string();
        if (reply->status >= 200 && reply->status <= 299) return text;
        return std::unexpected(IsapiError::status(static_cast<std::uint16_t>(reply->status), std::move(text)));
    }
}

std::expected<void, IsapiError> Isapi::put_xml(std::string_view path, std::string_view xml) {
    auto reply = call_for("PUT", path, Body{"application/xml; charset=UTF-8", std::string(xml)});
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto status = xml_tag(*reply, "statusCode");
    if (!status || *status == "1") return {};
    return std::unexpected(IsapiError::status(200, std::move(*reply)));
}

Body json_body(const nlohmann::json& value) {
    // The error handler matters: by default dump() throws on text that is not valid UTF-8.
    return {"application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::expected<nlohmann::json, IsapiError> Isapi::post_json(std::string_view path, const nlohmann::json& value) {
    auto reply = call_for("POST", path, json_body(value));
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto parsed = json_bounded::parse(*reply);
    if (parsed.is_discarded()) return std::unexpected(IsapiError::status(200, std::move(*reply)));
    return parsed;
}

std::expected<void, std::string> put_json(Isapi& isapi, std::string_view path, const nlohmann::json& value) {
    auto reply = isapi.call_for("PUT", path, json_body(value));
    if (!reply) return std::unexpected(reply.error().text());
    auto parsed = json_bounded::parse(*reply);
    // Null makes the lookups below find nothing, so a reply that is not JSON ends as "нет ответа".
    if (parsed.is_discarded()) parsed = nullptr;
    if (num_at(parsed, "statusCode") == 1u) return {};
    const auto string_at = [&](const char* key) -> std::optional<std::string> {
        if (!parsed.is_object()) return std::nullopt;
        const auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto status = string_at("statusString");
    if (status && (*status == "ok" || *status == "OK" || *status == "Ok" || *status == "oK")) return {};
    // The most specific word wins: subStatusCode, then statusString, then the fixed text.
    const std::string detail = string_at("subStatusCode").or_else([&] { return status; }).value_or("нет ответа");
    return std::unexpected(fmt::format("терминал не подтвердил запись ({})", peer_text(detail)));
}

}  // namespace molarix::terminal
