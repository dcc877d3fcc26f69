#pragma once

// Release signatures in the minisign formats: the public-key file, the signature file and the
// global signature that binds the trusted comment. Only the prehashed form is read, whose Ed25519
// signature covers the BLAKE2b-512 digest of the file: the form marker sits outside what is
// signed, so accepting the older form over the file itself would let anyone who turns "ED" into
// "Ed" pass off the 64-byte digest as the release. Ours because the check must be exact and
// small; OpenSSL does the arithmetic.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace molarix::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file ("untrusted comment: ..." and the key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The text of a .minisig file.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);
// Both signatures checked: the one over the file's digest and the one over the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace molarix::minisign
