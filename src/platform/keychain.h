#pragma once

// Generic-password items of the user's keychain, addressed by service and account. The backend
// is chosen at link time: the system's secret store for the program, an in-memory one for unit
// tests. The calls block, each for at most CALL_BOUND, a wait for the unlock prompt included (the
// prompt itself stays up for the user); keep them off the UI thread. Every failure comes with a
// readable text, cut to a sane length.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molarix::keychain {

// The whole of one call: the bus's own time-out for a single message, and time enough for the
// user to type the keyring's password at its prompt.
inline constexpr std::chrono::seconds CALL_BOUND{25};

// The item's data; nothing when no such item exists. A locked item or keyring is a failure,
// never a missing item, so that callers never take it for "first use".
std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account);
// Adds the item, or replaces its data when it exists.
std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view data);
// Deleting an item that does not exist succeeds.
std::expected<void, std::string> remove(std::string_view service, std::string_view account);
// The account names of the service's items, as stored: unsorted, possibly empty texts.
std::expected<std::vector<std::string>, std::string> list(std::string_view service);

}  // namespace molarix::keychain
