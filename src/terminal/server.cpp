#include "terminal/server.h"

#include <fmt/format.h>

#include "platform/local_time.h"
#include "terminal/json_read.h"
#include "terminal/peer_text.h"
#include "terminal/settings.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

// The status is kept even when the body is unusable, so callers can still tell a refusal from a
// lost connection.
struct Answer {
    int status = 0;
    nlohmann::json body;  // null when not JSON
};

// Nothing when no answer came at all; a status whose body broke off is an answer with null.
std::optional<Answer> exchange(const http::Request& request) {
    auto response = http::send(request);
    if (!response) {
        if (response.error().failure != http::Failure::BodyFailed) return std::nullopt;
        return Answer{response.error().status, nullptr};
    }
    return Answer{response->status, response->json().value_or(nullptr)};
}

http::Request action_request(const ServerClient& client, const std::string& action, const nlohmann::json& body) {
    // A copy, so a client used for many polls does not gather the actions and headers of earlier
    // requests.
    http::Request request = client.base;
    request.query.emplace_back("action", action);
    http::json_body(request, body);
    return request;
}

// Gives nothing for a non-object, a missing key or a value of another type, so an unexpected
// answer causes no JSON exception.
std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The same rule as valid_device_key applies when the key is loaded, so a key accepted here is
// still usable once it has been stored.
bool hex64(const std::string& key) {
    if (key.size() != 64) return false;
    for (const char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::optional<ServerPairing> read_pairing(const nlohmann::json& body) {
    const auto key = string_at(body, "deviceKey");
    if (!key || !hex64(*key) || !body.contains("push") || !body["push"].is_object()) return std::nullopt;
    const auto& push = body["push"];
    // The terminal keeps host, path and protocol without the blanks around them; kept here the
    // same way, so that what is stored is what the terminal shows.
    const auto trimmed = [&](const char* key) {
        return string_at(push, key).transform([](const std::string& s) { return std::string(xml_trim(s)); });
    };
    const auto host = trimmed("host");
    const auto port = num_at(push, "port");
    const auto path = trimmed("path");
    const auto user = string_at(push, "user");
    const auto password = string_at(push, "password");
    // A target the terminal could not post to is no pairing at all.
    if (!host || host->empty() || !port || *port == 0 || *port > 65535 || !path || !user || !password)
        return std::nullopt;
    return ServerPairing{*key, string_at(body, "terminalId").value_or(""),
                         PushConfig{*host, *path, trimmed("protocol").value_or("HTTPS"), *user, *password,
                                    static_cast<std::uint16_t>(*port)}};
}

}  // namespace

// Only Message uses the stored text; the other kinds have fixed wording and ignore it.
std::string ServerError::text() const {
    switch (kind) {
        case Kind::NotPaired: return NOT_PAIRED_TEXT;
        case Kind::Offline: return OFFLINE_TEXT;
        case Kind::Revoked: return REVOKED_TEXT;
        case Kind::JobClosed: return JOB_CLOSED_TEXT;
        case Kind::Message: break;
    }
    return message;
}

// The client holds the address but no key, so one made at thread start, as in the job poller,
// keeps working when the terminal is paired again.
ServerClient http(const TerminalState& state) {
    ServerClient client;
    client.base.url = state.api_url;
    client.base.timeout = SERVER_TIMEOUT;
    client.base.connect_timeout = SERVER_TIMEOUT;
    return client;
}

std::expected<nlohmann::json, ServerError> server(const TerminalState& state, const std::string& action,
                                                  const nlohmann::json& body) {
    return server_with(state, http(state), action, body);
}

std::expected<nlohmann::json, ServerError> server_with(const TerminalState& state, const ServerClient& client,
                                                       const std::string& action, const nlohmann::json& body) {
    const auto key = load_secret(state, Secret::DeviceKey);
    // Without a usable key no request is sent at all.
    if (!key) return std::unexpected(ServerError::of(ServerError::Kind::NotPaired));
    http::Request request = action_request(client, action, body);
    request.headers.emplace_back("X-Attendance-Terminal", *key);
    const auto answer = exchange(request);
    if (!answer) return std::unexpected(ServerError::of(ServerError::Kind::Offline));
    const int status = answer->status;
    // A 200 whose body was broken or not JSON succeeds with null, so callers must check the shape
    // before reading fields, as poll_once does with is_object.
    if (status == 200) return answer->body;
    if (status == 401 || status == 403) return std::unexpected(ServerError::of(ServerError::Kind::Revoked));
    if (status == 409) return std::unexpected(ServerError::of(ServerError::Kind::JobClosed));
    // Timeouts, rate limits and server failures count as being offline, which makes the poller
    // retry after 10 seconds and not after the 60 of other errors.
    if (status == 408 || status == 429 || status >= 500) return std::unexpected(ServerError::of(ServerError::Kind::Offline));
    // A 400 with {"error":"bad"} gives "сервер ответил 400 (bad)"; without a text in "error" the
    // brackets are left out. peer_text limits how much of the server's wording gets through.
    const auto error = string_at(answer->body, "error");
    return std::unexpected(ServerError::text_of(fmt::format("сервер ответил {}{}", status, error ? " (" + peer_text(*error) + ")" : "")));
}

std::expected<ServerPairing, std::string> pair_on_server(const TerminalState& state, const std::string& code,
                                                         const DeviceInfo& device, std::uint64_t last_serial) {
    const nlohmann::json body = {{"code", code},     {"name", device.name},         {"model", device.model},
                                 {"serial", device.serial}, {"mac", device.mac}, {"firmware", device.firmware},
                                 {"lastSerial", last_serial}};
    // Uses exchange directly, because server_with would demand a stored key and would report 403
    // as a revoked terminal, while here it means a refused code.
    const auto answer = exchange(action_request(http(state), "attendance_terminal_pair", body));
    if (!answer) return std::unexpected(OFFLINE_TEXT);
    switch (answer->status) {
        case 200:
            // A 200 alone is not enough: an answer that read_pairing refuses ends as an incomplete
            // one.
            if (auto pairing = read_pairing(answer->body)) return std::move(*pairing);
            return std::unexpected(INCOMPLETE_ANSWER_TEXT);
        case 400:
        case 403:
        case 404: return std::unexpected("Код не подходит или устарел — запросите новый в Molarix");
        case 429: return std::unexpected("Слишком много попыток — подождите 15 минут");
        default: return std::unexpected(fmt::format("Сервер ответил {}", answer->status));
    }
}

std::string pc_time_text() {
    // One instant serves both the time and the offset, so they agree even when the clock changes
    // between the two calls.
    const auto now = local_time::Clock::now();
    // strftime writes the offset as +0500; the server reads +05:00.
    const std::string offset = local_time::format(now, "%z");
    // "+0500" splits into "+05" and "00" around the colon. The offset needs at least three
    // characters, or the second substr throws.
    return local_time::format(now, "%Y-%m-%dT%H:%M:%S") + offset.substr(0, 3) + ":" + offset.substr(3);
}

std::expected<nlohmann::json, ServerError> heartbeat(const TerminalState& state, const std::string& terminal_time,
                                                     bool reached, const std::string& ip) {
    // Goes through server, so it fails with NotPaired before any key is stored. An unknown
    // terminal time is still sent, as an empty string.
    return server(state, "attendance_terminal_heartbeat",
                  {{"terminalTime", terminal_time}, {"pcTime", pc_time_text()}, {"terminalReachable", reached}, {"ip", ip}});
}

}  // namespace molarix::terminal
