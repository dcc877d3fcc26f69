#pragma once

// Small network helpers: TCP reachability with a bound on the name lookup and on every
// connection attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molarix::net {

// Resolves `host` within `timeout` and tries its addresses in order, each with `timeout`; true on
// the first connection made (closed at once, nothing sent).
bool tcp_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// "https://crm.example:8443/x" -> "crm.example" (brackets kept off an IPv6 literal).
std::optional<std::string> origin_host(std::string_view origin);

}  // namespace molarix::net
