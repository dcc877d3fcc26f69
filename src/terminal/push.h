#pragma once

// The event-push target: the terminal posts every attendance event to the CRM server at the
// HTTP host entry 1 that the bridge writes into it. The push account travels in the URL's
// query; the entry itself carries no HTTP authentication.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/isapi.h"
#include "terminal/server.h"
#include "terminal/settings.h"
#include "terminal/state.h"

namespace molarix::terminal {

// Set when the cycle starts its once-per-process check of the target; cleared when that check
// could not read or rewrite the list, so that a later cycle checks again.
inline std::atomic<bool> PUSH_CHECKED{false};

inline constexpr std::string_view HTTP_HOSTS_PATH = "/ISAPI/Event/notification/httpHosts";
inline constexpr const char* PUSH_DIFFERS_TEXT =
    "терминал сохранил другие настройки отправки — проверьте «Мониторинг HTTP» на терминале";

PushConfig saved_push(const TerminalSettings& settings, std::string password);

struct HttpHost {
    std::string id;
    std::string protocol_type;
    std::string parameter_format_type;
    std::string addressing_format_type;
    std::string host_name;
    std::string ip_address;
    std::string url;
    std::string auth_method;
    std::string user_name;
    std::uint16_t port = 0;
};

// The entries of the terminal's list, from each "<HttpHostNotification>" block in order.
std::vector<HttpHost> parse_http_hosts(std::string_view xml);

// RFC 3986 unreserved characters stay; every other byte becomes "%XX".
std::string url_part(std::string_view text);
// "{path}?u={user}&k={password}", both encoded.
std::string push_url(const PushConfig& push);

// Entry 1 for `push`, keeping the terminal's parameter format type; with the schema attributes
// when it is written alone. Host, path and protocol are written without blanks around them; a
// value XML cannot carry refuses the entry.
std::expected<std::string, std::string> http_host_xml(const PushConfig& push, std::string_view parameter_format_type,
                                                      bool alone);
// The single-entry body.
std::expected<std::string, std::string> http_host_body(const PushConfig& push, std::string_view parameter_format_type);
// The whole list: `entry` (without attributes) followed by every other entry of the terminal's
// `reply` exactly as read. Nothing when the reply holds an entry that could not be read as a
// block: writing the list would delete it.
std::optional<std::string> http_host_list_xml(std::string_view entry, std::string_view reply);

// Host, path and protocol compared without the blanks around them, as they were written.
bool push_matches(const HttpHost& entry, const PushConfig& push);

// Writes entry 1 (the whole list when the terminal refuses the single entry) and reads it back.
std::expected<void, std::string> write_push(Isapi& isapi, const PushConfig& push);

// The push-target write the user asked for; marks the settings `push_applied`.
std::expected<void, std::string> apply_push_command(TerminalState& state);

}  // namespace molarix::terminal
