#pragma once

// The people enrolled on the terminal, read page by page and sent to the CRM server: after
// pairing and then hourly from the cycle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"
#include "terminal/server.h"
#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr int USER_PAGES_LIMIT = 400;
// A clinic's terminal holds a few thousand people at most (the listing reaches 12,000); a
// terminal answering past these bounds is broken, and its list is not worth the memory.
inline constexpr std::size_t USERS_LIMIT = 20'000;
inline constexpr std::size_t USERS_BYTES_LIMIT = 8u << 20;  // employee numbers and names
inline constexpr const char* TOO_MANY_USERS_TEXT =
    "терминал выдал больше 20000 пользователей или 8 МБ их данных — список не отправлен в Molarix";

struct TerminalUser {
    std::string employee_no;
    std::string name;
    std::uint64_t fingers = 0;
    bool operator==(const TerminalUser&) const = default;
};

nlohmann::json to_json(const TerminalUser& user);

struct UsersPage {
    std::vector<TerminalUser> users;
    std::uint64_t matches = 0;
    bool more = false;
};

UsersPage parse_users(const nlohmann::json& answer);

// Every user, in the terminal's order, under one search ID. A listing past USERS_LIMIT users or
// USERS_BYTES_LIMIT bytes ends at once with TooLarge.
std::expected<std::vector<TerminalUser>, IsapiError> read_users(Isapi& isapi);

std::expected<void, ServerError> send_users(const TerminalState& state, const std::vector<TerminalUser>& users);

// Reads the users and sends them; the number sent, or nothing when either step failed. A listing
// past the bounds is journalled and not sent.
std::optional<std::size_t> sync_users(TerminalState& state, Isapi& isapi);

}  // namespace molarix::terminal
