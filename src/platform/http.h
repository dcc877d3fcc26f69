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
#include <memory>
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
    bool body_complete = true;  // DeviceClient only: false when the body broke off after the head

    // Every value of a header, the name compared without letter case.
    std::vector<std::string> header_values(std::string_view name) const;
    // The body as text, ill-formed UTF-8 replaced.
    std::string text() const;
    // The body as JSON; nothing when it is not JSON or nests deeper than json_bounded allows.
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
    bool key_changed = false;  // DeviceClient: the server's public key is not the pinned one
};

std::expected<Response, Error> send(const Request& request);

// A client for one device on the local network (a terminal, a camera): one connection kept
// between its requests, never a proxy, TLS without certificate checks (devices carry self-signed
// certificates) but with the server's public key pinned once it is known. The head of a reply is
// the reply: a body that breaks off after the head gives the status with body_complete false,
// so that an error is only a request that got no head at all. Requests on one client are
// serialised.
class DeviceClient {
public:
    // `pinned_key`: "sha256//<base64 of the SHA-256 of the DER public key>", or empty for none.
    explicit DeviceClient(std::string pinned_key = {});
    ~DeviceClient();
    DeviceClient(DeviceClient&&) noexcept;
    DeviceClient& operator=(DeviceClient&&) noexcept;

    bool valid() const;  // false when the transport could not be set up
    std::expected<Response, Error> send(const Request& request);
    // The pin of the key the last https connection showed, in the pinned_key form; empty before
    // any https request.
    std::string peer_key() const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Requests made one after the other over one connection, which stays open between them with its
// loaded CA store: for a run of exchanges with one server. Each request keeps its own headers,
// time-outs and status handling, as with send(). One thread at a time.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    std::expected<Response, Error> send(const Request& request);

private:
    void* handle_ = nullptr;  // the libcurl handle, made at the first request
};

// Percent-encoding as in form bodies and queries (spaces as "+").
std::string form_encode(std::string_view text);

// "scheme://host[:port]" of an absolute URL, the port only when it is not the scheme's default;
// nothing when the address cannot be read.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace molarix::http
