#pragma once

// Sealing of small secrets at rest under a key kept in the keychain.

#include <expected>
#include <string>
#include <string_view>

namespace molarix::keychain {

enum class Direction { Seal, Open };

// Seal: the SealedBlob ("MXK1", nonce, ciphertext, tag). Open: the secret. Or one error text.
std::expected<std::string, std::string> protect(std::string_view bytes, Direction direction);

}  // namespace molarix::keychain
