#pragma once

// The people stored on the terminal, as its user search lists them, and the search IDs every
// search of the terminal takes.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"

namespace molarix::terminal::jobs {

struct TerminalUser {
    std::string employee_no;
    std::string name;
    std::uint64_t fingers = 0;  // numOfFP
    bool operator==(const TerminalUser&) const = default;
};

struct UsersPage {
    std::vector<TerminalUser> users;
    std::uint64_t matches = 0;
    bool more = false;  // responseStatusStrg is exactly "MORE"
};

// "molarix<n>", a new n on every call in the process.
std::string next_search_id();

UsersPage parse_users(const nlohmann::json& answer);

// Every user on the terminal, in its order; at most 400 pages of 30.
std::expected<std::vector<TerminalUser>, IsapiError> read_users(Isapi& isapi);

}  // namespace molarix::terminal::jobs
