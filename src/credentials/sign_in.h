#pragma once

// Signing in to the CRM server on behalf of a saved login: the password never leaves native code.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials/logins.h"

namespace molarix::credentials {

struct SignInReply {
    std::uint16_t status = 0;
    std::string body;
};
void to_json(nlohmann::ordered_json& j, const SignInReply& reply);

// The CRM server's API token is set per installation in this file: one line of printable ASCII.
// "$XDG_CONFIG_HOME/Molarix/crm-api-token", or "~/.config/Molarix/crm-api-token".
std::filesystem::path api_token_file();
std::optional<Secret> api_token();

inline constexpr auto SIGN_IN_TIMEOUT = std::chrono::seconds(30);

// Posts the saved password of `login` (already cleaned) to the CRM server at `origin`. Nothing
// when no password is saved; "network" when no answer or no whole body came back; the store's
// failure when the keychain cannot tell whether one is saved.
std::expected<std::optional<SignInReply>, std::string> sign_in(std::string_view origin, std::string_view login,
                                                               std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT);

}  // namespace molarix::credentials
