#pragma once

// The people enrolled on the terminal, read page by page and sent to the CRM server: after
// pairing and then hourly from the cycle.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"
#include "terminal/server.h"
#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr int USER_PAGES_LIMIT = 400;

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

// Every user, in the terminal's order, under one search ID.
std::expected<std::vector<TerminalUser>, IsapiError> read_users(Isapi& isapi);

std::expected<void, ServerError> send_users(const TerminalState& state, const std::vector<TerminalUser>& users);

}  // namespace molarix::terminal
