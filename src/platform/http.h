#pragma once

// Blocking HTTP(S) requests over libcurl, the way every exchange of this program is made: a
// time-out for the whole request and one for connecting, redirects never followed (a 3xx is an
// answer), the desktop user agent, TLS verified. The CRM server is reached through the proxy the
// system is set to (on Linux `https_proxy`, `no_proxy` and their kin); a device on the clinic's
// network is asked to switch every proxy off. The layer never logs: headers such as
// authentication tokens stay out of every log line.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace molarix::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Proxy {
    System,  // whatever the environment names
    None,    // devices on the clinic's network: never through a proxy
};

struct Request {
    std::string method = "POST";
    std::string url;     // the endpoint, without query
    Fields query;        // appended URL-encoded, in order
    Fields headers;
    std::string body;
    std::string content_type;  // empty: no body is sent
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::size_t max_body = 16u << 20;  // a longer answer counts as a failed body
    std::string user_agent;            // empty: the desktop user agent
    Proxy proxy = Proxy::System;
};

void json_body(Request& request, const nlohmann::json& body);
// application/x-www-form-urlencoded, fields in the order given.
void form_body(Request& request, const Fields& fields);

struct Response {
    int status = 0;
    Fields headers;  // every header line of the final answer, names as sent
    std::string body;

    // Every value of a header, the name compared without letter case.
    std::vector<std::string> header_values(std::string_view name) const;
    // The body as text, ill-formed UTF-8 replaced.
    std::string text() const;
    std::optional<nlohmann::json> json() const;
};

enum class Failure {
    NoAnswer,    // nothing came back: connecting, TLS, sending, or the time-out before a status
    BodyFailed,  // a status came back but its body did not arrive whole
};

struct Error {
    Failure failure = Failure::NoAnswer;
    std::string text;
    int status = 0;  // BodyFailed only
    bool timed_out = false;
};

std::expected<Response, Error> send(const Request& request);

// Percent-encoding as in form bodies and queries (spaces as "+").
std::string form_encode(std::string_view text);

// "scheme://host[:port]" of an absolute URL, the port only when it is not the scheme's default;
// nothing when the address cannot be read.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace molarix::http
