#pragma once

// HTTP digest authentication (MD5, user "admin") as the terminal speaks it. The Authorization
// header is built here byte for byte; the HTTP library only carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molarix::terminal {

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// 32 lower-case hexadecimal digits, different on every call (time, process and a counter):
// identifiers only, never a secret.
std::string random_hex();

// 16 lower-case hexadecimal digits from the system's secure random source.
std::string secure_hex16();

struct Challenge {
    std::string realm;
    std::string nonce;  // never empty in a usable challenge
    std::optional<std::string> opaque;
    std::optional<std::string> qop;  // "auth" as the terminal spelled it
    std::optional<std::string> algorithm;
    bool stale = false;
    bool operator==(const Challenge&) const = default;
};

// One WWW-Authenticate value; nothing when it is not a digest challenge with a nonce.
std::optional<Challenge> parse_challenge(std::string_view value);

// MD5 and its absence are the only algorithms this client computes.
bool algorithm_supported(const Challenge& challenge);

// The pick among every WWW-Authenticate value of a 401: the first usable challenge whose
// algorithm we compute; else the algorithm of the first usable one we cannot compute; else nothing.
struct ChallengePick {
    std::optional<Challenge> challenge;
    std::optional<std::string> unsupported_algorithm;
};
ChallengePick pick_challenge(const std::vector<std::string>& values);

// The full Authorization value ("Digest username=...") for one request. `nc` is the nonce count
// of this request (1 for the first after a new challenge).
std::string digest_authorization(const Challenge& challenge, std::string_view password, std::string_view method,
                                 std::string_view uri, std::uint32_t nc, std::string_view cnonce);

}  // namespace molarix::terminal
