/*
 * Turns the two text files into fixed-size arrays, then checks a release held in memory against
 * them. Both parsers go through the same line splitter and a Base64 step that insists on an exact
 * byte count, which the fixed-offset copies rely on. verify takes the parsed results, hashes the
 * data and runs Ed25519 twice with the same key. Refusals come back as text.
 */
#include "platform/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "platform/base64.h"

namespace molarix::minisign {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> decoded(std::string_view line, std::size_t size) {
    auto bytes = base64::decode(line);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

// Reads N bytes without checking, so the caller must have proved the length first, as decoded
// does.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_valid(const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes such keys
    // only through the one-shot EVP_DigestVerify.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A mismatch gives 0 and some errors a negative number, so only exactly 1 may count as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    std::string digest(64, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
                   nullptr) != 1 ||
        size != 64)
        return std::nullopt;
    return digest;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // The count is tested before any line is indexed. Lines past the second are ignored.
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) return std::unexpected("not a minisign public key");
    // 42 bytes: 2 of algorithm, 8 of key id, 32 of key, cut at offsets 0, 2 and 10.
    const auto bytes = decoded(lines[1], 42);
    if (!bytes || !bytes->starts_with("Ed")) return std::unexpected("not a minisign public key");
    PublicKey key;
    copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
        return std::unexpected("not a minisign signature");
    // 74 bytes: the same 2 and 8, then a 64-byte signature. The global signature is bare, with no
    // prefix.
    const auto sig = decoded(lines[1], 74);
    const auto global = decoded(lines[3], 64);
    if (!sig || !global) return std::unexpected("not a minisign signature");
    Signature s;
    if (sig->starts_with("Ed"))
        return std::unexpected("the signature is in the legacy form; only prehashed signatures are accepted");
    if (!sig->starts_with("ED")) return std::unexpected("unknown signature algorithm");
    copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
    copy_to(s.signature, std::string_view(*sig).substr(10, 64));
    s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    copy_to(s.global_signature, *global);
    return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    // Neither signature covers the id, so a match proves nothing yet; it picks the right key and
    // gives a clearer message.
    if (signature.key_id != key.key_id) return std::unexpected("the release is signed with another key");
    const auto digest = blake2b512(data);
    if (!digest) return std::unexpected("cannot hash the release");
    if (!ed25519_valid(key, signature.signature, *digest))
        return std::unexpected("the release signature does not match");
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix or line end. Any change to this order or content makes valid files fail.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (!ed25519_valid(key, signature.global_signature, signed_comment))
        return std::unexpected("the trusted comment signature does not match");
    return {};
}

}  // namespace molarix::minisign
