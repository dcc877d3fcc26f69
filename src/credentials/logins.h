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
// The account names of a service, sorted by their lower-case form, without duplicates; or the
// keychain's failure, which is never an empty list: "none saved" and "cannot tell" differ.
std::expected<std::vector<std::string>, std::string> accounts(std::string_view service);
}  // namespace keychain

namespace credentials {

inline constexpr std::string_view LOGIN_SERVICE = "Molarix:login";
inline constexpr std::size_t MAX_SAVED_LOGINS = 10;

// What the saved-login commands answer when the keychain fails them: "Хранилище паролей
// недоступно: " and the keychain's own text.
std::string store_failure(std::string_view keychain_text);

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

// Each fails with store_failure when the keychain does.
namespace store {
std::expected<std::optional<std::string>, std::string> find(std::string_view login);
// Nothing when no password is saved, or when the saved one is not UTF-8.
std::expected<std::optional<Secret>, std::string> get(std::string_view login);
std::expected<void, std::string> forget(std::string_view login);
}  // namespace store

std::expected<std::vector<std::string>, std::string> saved_logins();
// A keychain that refuses the store answers "Credential store unavailable".
std::expected<void, std::string> save_login(std::string_view login, std::string_view password);
std::expected<void, std::string> forget_login(std::string_view login);
// Failures are logged; the full reset goes on without them.
void forget_all();

}  // namespace credentials
}  // namespace molarix
