#pragma once

// The terminal bridge's exchanges with the CRM server: one way to post an action with the
// device key (status mapped to `ServerError`), pairing by code, the state call and the heartbeat.
// Blocking; the callers hold `cycle_lock` where their work needs it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "terminal/isapi.h"
#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr auto SERVER_TIMEOUT = std::chrono::seconds(60);

struct ServerError {
    enum class Kind : std::uint8_t { NotPaired, Offline, Revoked, JobClosed, Message };
    Kind kind = Kind::Message;
    std::string message;  // Message only

    static ServerError of(Kind kind) { return {kind, {}}; }
    static ServerError text_of(std::string message) { return {Kind::Message, std::move(message)}; }
    std::string text() const;
    bool operator==(const ServerError&) const = default;
};

inline constexpr const char* NOT_PAIRED_TEXT = "терминал не подключён к клинике";
inline constexpr const char* OFFLINE_TEXT = "нет связи с сервером Molarix";
inline constexpr const char* REVOKED_TEXT = "терминал отключён в Molarix — подключите заново новым кодом";
inline constexpr const char* JOB_CLOSED_TEXT = "задание уже закрыто в Molarix";

// The request every action starts from: the state's endpoint, 60 s for the whole exchange.
struct ServerClient {
    http::Request base;
};
ServerClient http(const TerminalState& state);

// POST `api_url?action=<action>` with the device key in X-Attendance-Terminal and `body`.
std::expected<nlohmann::json, ServerError> server(const TerminalState& state, const std::string& action,
                                                  const nlohmann::json& body);
std::expected<nlohmann::json, ServerError> server_with(const TerminalState& state, const ServerClient& client,
                                                       const std::string& action, const nlohmann::json& body);

// The event-push target the terminal posts its events to.
struct PushConfig {
    std::string host;
    std::string path;
    std::string protocol;
    std::string user;
    std::string password;
    std::uint16_t port = 0;
    bool operator==(const PushConfig&) const = default;
};

struct ServerPairing {
    std::string device_key;
    std::string terminal_id;
    PushConfig push;
};

inline constexpr const char* INCOMPLETE_ANSWER_TEXT = "сервер вернул неполный ответ";

// Registers the terminal with a cleaned 8-character code; never sends the device key.
std::expected<ServerPairing, std::string> pair_on_server(const TerminalState& state, const std::string& code,
                                                         const DeviceInfo& device, std::uint64_t last_serial);

// `terminal_time` empty when unknown.
std::expected<nlohmann::json, ServerError> heartbeat(const TerminalState& state, const std::string& terminal_time,
                                                     bool reached, const std::string& ip);

// The computer's local time as "2026-12-19T10:30:00+05:00".
std::string pc_time_text();

}  // namespace molarix::terminal
