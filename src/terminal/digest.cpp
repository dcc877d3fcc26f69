/*
 * Reads the digest challenges a terminal sends and builds the matching Authorization value.
 * `pick_challenge` parses the header values in order and stops at the first one it can answer;
 * `digest_authorization` then hashes that challenge with the password and the request. Values are
 * unescaped on the way in, hashed in that plain form, and escaped again only where they are
 * written between quotes. The one piece of shared state is an atomic counter, which keeps
 * generated identifiers apart across threads.
 */
#include "terminal/digest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace molarix::terminal {
namespace {

std::atomic<std::uint64_t> NONCE_COUNTER{0};

// Writes the high four bits first and always two digits a byte, so 0x0F becomes "0f" and the
// length is exactly `n * 2`.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0x0F]);
    }
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A quoted-string of the digest scheme: the terminal's own values may hold quote marks and
// backslashes, which must not end the value early or start another parameter.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        // For example, the value a"b becomes "a\"b" with its outer quotes.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    // MD5 sets `len` to 16, which gives the 32 digits.
    return hex(digest, len);
}

std::string random_hex() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0; the process id and the counter still tell calls apart.
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return md5_hex(fmt::format("{}:{}:{}", nanos, ::getpid(), NONCE_COUNTER.fetch_add(1)));
}

std::string secure_hex16() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Only a system without an entropy source gets here; the counted form still never repeats.
        return random_hex().substr(0, 16);
    }
    return hex(bytes, sizeof bytes);
}

std::optional<Challenge> parse_challenge(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // One control or non-ASCII byte rejects the whole value, so no line break from the
        // terminal can reach the header built later. The cast is needed because `char` may be
        // signed, which would make bytes above 0x7F negative.
        if ((u < 0x20 || u > 0x7E) && c != '\t') return std::nullopt;
    }
    value = trim(value);
    if (value.size() <= 6 || !iequals(value.substr(0, 6), "digest")) return std::nullopt;
    std::string_view rest = trim(value.substr(6));

    Challenge challenge;
    // Each turn takes a name up to "=", then its value, then the separators after it. From
    // `realm="a, b", nonce=5f` it reads realm as a, b and nonce as 5f, because a comma inside
    // quotes belongs to the value. Text with no "=" left ends the loop, and unknown names are
    // skipped.
    while (!rest.empty()) {
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view name_view = trim(rest.substr(0, eq));
        while (!name_view.empty() && name_view.front() == ',') name_view.remove_prefix(1);
        std::string name(trim(name_view));
        for (char& c : name) c = lower(c);
        rest.remove_prefix(eq + 1);
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);

        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // Steps over the backslash so that the next character is taken literally and an
                // escaped quote does not end the value. A backslash at the very end has nothing to
                // escape and is kept.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                v.push_back(rest[i]);
            }
            // Without a closing quote `i` has reached the end, and the whole remainder was the
            // value.
            rest.remove_prefix(i < rest.size() ? i + 1 : rest.size());
        } else {
            const std::size_t comma = rest.find(',');
            // An unquoted value runs to the next comma, so further "=" signs inside it are kept.
            // With no comma, `substr` takes everything left.
            v = std::string(trim(rest.substr(0, comma)));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
        }
        while (!rest.empty() && (blank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);

        if (name == "realm") challenge.realm = v;
        else if (name == "nonce") challenge.nonce = v;
        else if (name == "opaque") challenge.opaque = v;
        else if (name == "algorithm") challenge.algorithm = v;
        else if (name == "stale") challenge.stale = iequals(v, "true");
        else if (name == "qop") {
            challenge.qop.reset();
            for (std::string_view options = v; !options.empty();) {
                const std::size_t comma = options.find(',');
                const std::string_view option = trim(options.substr(0, comma));
                // Options are compared whole: in "auth-int,auth" the first does not match and the
                // second is taken. The terminal's spelling is kept because it is both hashed and
                // sent back.
                if (iequals(option, "auth")) {
                    challenge.qop = std::string(option);
                    break;
                }
                options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
            }
        }
    }
    if (challenge.nonce.empty()) return std::nullopt;
    return challenge;
}

bool algorithm_supported(const Challenge& challenge) {
    return !challenge.algorithm || iequals(*challenge.algorithm, "MD5");
}

ChallengePick pick_challenge(const std::vector<std::string>& values) {
    ChallengePick pick;
    for (const auto& value : values) {
        auto challenge = parse_challenge(value);
        if (!challenge) continue;
        if (algorithm_supported(*challenge)) {
            pick.challenge = std::move(challenge);
            return pick;
        }
        // `algorithm` has a value here, since a challenge without one counts as supported. After
        // an unsupported challenge followed by an MD5 one, both fields of the pick are set, so
        // callers must look at `challenge` first.
        if (!pick.unsupported_algorithm) pick.unsupported_algorithm = *challenge->algorithm;
    }
    return pick;
}

std::string digest_authorization(const Challenge& challenge, std::string_view password, std::string_view method,
                                 std::string_view uri, std::uint32_t nc, std::string_view cnonce) {
    // The method is part of the hash, so "get" and "GET" would give different responses; upper
    // case is used whatever the caller passed.
    std::string verb(method);
    for (char& c : verb)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The hashes take the realm and nonce unescaped; quoting applies to the header text only. MD5
    // is computed whatever `challenge.algorithm` says, so the caller must have checked it with
    // `algorithm_supported`.
    const std::string ha1 = md5_hex(fmt::format("admin:{}:{}", challenge.realm, password));
    const std::string ha2 = md5_hex(fmt::format("{}:{}", verb, uri));
    // Eight hexadecimal digits, so 1 becomes "00000001". The same text is hashed and sent, and the
    // two must agree.
    const std::string nc_text = fmt::format("{:08x}", nc);

    std::string out = fmt::format(R"(Digest username="admin", realm={}, nonce={}, uri={})", quoted(challenge.realm),
                                  quoted(challenge.nonce), quoted(uri));
    // With qop the response also covers the count and the client nonce; without it `nc` and
    // `cnonce` are not used at all.
    if (challenge.qop) {
        const std::string response =
            md5_hex(fmt::format("{}:{}:{}:{}:{}:{}", ha1, challenge.nonce, nc_text, cnonce, *challenge.qop, ha2));
        out += fmt::format(R"(, qop={}, nc={}, cnonce="{}", response="{}")", *challenge.qop, nc_text, cnonce, response);
    } else {
        out += fmt::format(R"(, response="{}")", md5_hex(fmt::format("{}:{}:{}", ha1, challenge.nonce, ha2)));
    }
    if (challenge.algorithm) out += fmt::format(", algorithm={}", *challenge.algorithm);
    if (challenge.opaque) out += fmt::format(", opaque={}", quoted(*challenge.opaque));
    return out;
}

}  // namespace molarix::terminal
