#pragma once

// Sealing of small secrets at rest under a key kept in the keychain.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace molarix::keychain {

enum class Direction { Seal, Open };

// How much longer a sealed blob is than its secret.
inline constexpr std::size_t SEALED_OVERHEAD = 32;

// Seal: the SealedBlob ("MXK1", nonce, ciphertext, tag). Open: the secret. Or one error text.
// The key is read from the keychain at the first use and then kept for the process; while one
// thread reads it, others wait for that read (no lock is held meanwhile).
std::expected<std::string, std::string> protect(std::string_view bytes, Direction direction);

// Whether sealing can work now: the key is kept, read from the keychain or made there on first
// use. Ask before spending anything that only a sealed file could keep, such as a pairing code
// the server honours once. The error is the one sealing would give.
std::expected<void, std::string> can_seal();

// Opens with the key only when it is already kept: never reads the keychain and never waits for
// another thread's read of it, which may sit behind the user's prompt. Nothing when no key is kept.
std::optional<std::expected<std::string, std::string>> open_if_key_at_hand(std::string_view blob);

// Whether `blob` has the outward form of a SealedBlob: what can be told without the key.
bool has_sealed_form(std::string_view blob);

// The next use reads the keychain again (tests: a keychain item changed behind the program).
void forget_key();

}  // namespace molarix::keychain
