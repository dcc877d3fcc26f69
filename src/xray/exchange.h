#pragma once

// The bridge's requests to the CRM server: pairing by a one-time code, the clinic check and the
// upload of one shot, each reply mapped to a result or to the text the user sees.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "xray/state.h"

namespace molarix::xray {

inline constexpr auto EXCHANGE_TIMEOUT = std::chrono::seconds(120);

inline constexpr const char* NOT_PAIRED = "компьютер не подключён к клинике — введите код подключения";
inline constexpr const char* NO_CONNECTION = "нет связи с сервером";
inline constexpr const char* REVOKED = "компьютер отключён от клиники — подключите заново кодом из Molarix";
inline constexpr const char* CLINIC_MISMATCH = "снимок из очереди другой клиники — компьютер подключён к новой";

// A request to `api_url` with the bridge's time-out.
http::Request http(const std::string& api_url);

struct Reply {
    std::uint16_t status = 0;
    nlohmann::json body;  // null when the body is empty, not JSON or cut short
};

// An intake call for `clinic_id` with the stored device key. Every status is a reply; only a
// missing key or a failed exchange is an error. A pass over the queue hands in its session, so
// that its uploads share one connection.
std::expected<Reply, std::string> post(const XrayState& state, const std::string& api_url, const std::string& clinic_id,
                                       const nlohmann::ordered_json& body);
// The same with the body as compact JSON text already.
std::expected<Reply, std::string> post(const XrayState& state, const std::string& api_url, const std::string& clinic_id,
                                       std::string body, http::Session* session = nullptr);

struct Pairing {
    std::string device_key;
    std::string clinic_id;
    std::string clinic_name;
};

std::expected<Pairing, std::string> pair_blocking(const XrayState& state, const std::string& api_url,
                                                  const std::string& code, const std::string& label);

struct ClinicCheck {
    std::string clinic_name;
};

std::expected<ClinicCheck, std::string> check_clinic_blocking(const XrayState& state, const std::string& api_url,
                                                              const std::string& clinic_id);

// Key lookups in a reply: only a JSON string is a text, only `true` is true.
std::string reply_text(const nlohmann::json& body, const char* key);
bool reply_true(const nlohmann::json& body, const char* key);

}  // namespace molarix::xray
