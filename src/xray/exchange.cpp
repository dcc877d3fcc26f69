/*
 * Builds the requests to the CRM server and turns its answers into results or user texts. post and
 * pair_blocking start from http, add query, headers and JSON body, and go through exchange, which
 * separates a lost connection from an answer with any status. check_clinic_blocking is a post with
 * a tiny body, so it uses the same key and clinic fields as an upload. The device key is looked up
 * anew for each call, and a new Pairing is only returned: storing it is the caller's part.
 */
#include "xray/exchange.h"

#include <fmt/format.h>

#include "xray/settings.h"

namespace molarix::xray {
namespace {

void set_json(http::Request& request, std::string text) {
    request.body = std::move(text);
    request.content_type = "application/json";
}

std::string compact(const nlohmann::ordered_json& body) {
    // With the default handler, dump throws on invalid UTF-8; replace puts U+FFFD there, so one
    // bad byte in a label does not stop the request.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A status with a body that did not arrive whole still counts as the server's answer.
std::expected<Reply, std::string> exchange(const http::Request& request, http::Session* session = nullptr) {
    auto response = session ? session->send(request) : http::send(request);
    if (!response) {
        // BodyFailed still carries a status: a 403 whose body broke off becomes a Reply with 403
        // and a null body, not a connection error.
        if (response.error().failure != http::Failure::BodyFailed) return std::unexpected(NO_CONNECTION);
        return Reply{static_cast<std::uint16_t>(response.error().status), nullptr};
    }
    return Reply{static_cast<std::uint16_t>(response->status), response->json().value_or(nullptr)};
}

}  // namespace

// Shares its name with the http namespace. Lookup before :: ignores functions, so http::Request
// still names the type.
http::Request http(const std::string& api_url) {
    http::Request request;
    request.url = api_url;
    request.timeout = EXCHANGE_TIMEOUT;
    request.connect_timeout = EXCHANGE_TIMEOUT;
    return request;
}

// Absent, wrongly typed and truly empty values all come back as an empty string, so callers cannot
// tell them apart.
std::string reply_text(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool reply_true(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::expected<Reply, std::string> post(const XrayState& state, const std::string& api_url, const std::string& clinic_id,
                                       const nlohmann::ordered_json& body) {
    return post(state, api_url, clinic_id, compact(body));
}

std::expected<Reply, std::string> post(const XrayState& state, const std::string& api_url, const std::string& clinic_id,
                                       std::string body, http::Session* session) {
    // Checked before anything is built, so an unpaired computer sends nothing.
    const auto key = load_device_key(state);
    if (!key) return std::unexpected(NOT_PAIRED);
    auto request = http(api_url);
    // The clinic comes from the caller and not from the current settings, because a queued shot
    // may belong to a clinic paired earlier.
    request.query = {{"action", "xray_intake"}, {"clinic", clinic_id}};
    request.headers = {{"X-Xray-Device", *key}};
    set_json(request, std::move(body));
    return exchange(request, session);
}

std::expected<Pairing, std::string> pair_blocking(const XrayState& state, const std::string& api_url,
                                                  const std::string& code, const std::string& label) {
    auto request = http(api_url);
    request.query = {{"action", "xray_pair"}};
    // A first pairing has no key yet, so here, unlike in post, its absence is no error.
    if (const auto old_key = load_device_key(state)) request.headers = {{"X-Xray-Device", *old_key}};
    set_json(request, compact(nlohmann::ordered_json{{"code", code}, {"label", label}}));
    const auto reply = exchange(request);
    if (!reply) return std::unexpected(reply.error());

    if (reply->status == 400 || reply->status == 403) return std::unexpected("Код не подходит или устарел — запросите новый");
    if (reply->status == 429) return std::unexpected("Слишком много попыток — подождите 15 минут");
    const auto& body = reply->body;
    // contains must come before the index: operator[] on a const JSON object is undefined for a
    // missing key.
    const auto is_text = [&](const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); };
    // A key of any other form would be stored and then read back as no key at all, refusing
    // every upload; such a reply is no pairing, and the old key stays.
    if (reply->status == 200 && is_text("deviceKey") && is_text("clinicId") &&
        valid_device_key(body["deviceKey"].get<std::string>()))
        return Pairing{body["deviceKey"].get<std::string>(), body["clinicId"].get<std::string>(),
                       reply_text(body, "clinicName")};
    return std::unexpected(fmt::format("Сервер ответил {}", reply->status));
}

std::expected<ClinicCheck, std::string> check_clinic_blocking(const XrayState& state, const std::string& api_url,
                                                              const std::string& clinic_id) {
    const auto reply = post(state, api_url, clinic_id, nlohmann::ordered_json{{"check", true}});
    if (!reply) return std::unexpected(reply.error());
    // Status 200 is enough here; "ok" is not looked at, and a missing name becomes an empty one.
    if (reply->status == 200) return ClinicCheck{reply_text(reply->body, "clinicName")};
    // The error word is read before the number is reported, whatever the status. A 500 without a
    // known word gives "Сервер ответил 500".
    const std::string error = reply_text(reply->body, "error");
    if (error == "device_clinic_mismatch") return std::unexpected(CLINIC_MISMATCH);
    if (error == "device_revoked" || error == "device_unknown") return std::unexpected(REVOKED);
    return std::unexpected(fmt::format("Сервер ответил {}", reply->status));
}

}  // namespace molarix::xray
