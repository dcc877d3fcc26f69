#pragma once

// Saved CRM logins: one keychain item per login (service "Molarix:login", the login as the
// account, the password as the data), for the CRM page in the main window only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace molarix {

namespace keychain {
// The account names of a service, sorted by their lower-case form, without duplicates; empty on
// any failure.
std::vector<std::string> accounts(std::string_view service);
}  // namespace keychain

namespace credentials {

inline constexpr std::string_view LOGIN_SERVICE = "Molarix:login";
inline constexpr std::size_t MAX_SAVED_LOGINS = 10;

// The main window showing a page of `crm_origin`; else "Forbidden caller".
std::optional<std::string> guard(const shell::Caller& caller, std::string_view crm_origin);

std::expected<std::string, std::string> clean_login(std::string_view login);
std::expected<void, std::string> check_password(std::string_view password);

// A text whose bytes are wiped when it goes out of scope or is moved from.
struct Secret {
    std::string text;
    Secret() = default;
    explicit Secret(std::string&& t);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&&) = delete;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();
};

namespace store {
std::optional<std::string> find(std::string_view login);
std::optional<Secret> get(std::string_view login);
std::expected<void, std::string> put(std::string_view login, std::string_view password);
void forget(std::string_view login);
}  // namespace store

std::vector<std::string> saved_logins();
std::expected<void, std::string> save_login(std::string_view login, std::string_view password);
std::expected<void, std::string> forget_login(std::string_view login);
void forget_all();

}  // namespace credentials
}  // namespace molarix
