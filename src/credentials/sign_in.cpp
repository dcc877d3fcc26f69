#include "credentials/sign_in.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <openssl/crypto.h>

#include "platform/http.h"
#include "platform/log.h"

namespace molarix::credentials {
namespace {

constexpr std::size_t MAX_TOKEN_FILE = 4096;

// Bytes from 0x80 up fail whether char is signed or not. An empty text fails too, so an empty
// first line counts as no token.
bool printable_ascii(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const SignInReply& reply) { j = {{"status", reply.status}, {"body", reply.body}}; }

std::filesystem::path api_token_file() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME, so the token's place never
    // depends on the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        return {};
    return base / "Molarix" / "crm-api-token";
}

std::optional<Secret> api_token() {
    const auto file = api_token_file();
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than allowed, to tell a full file from one too long: 4096 bytes pass, 4097 do
    // not. A shorter file ends the read early, and gcount() gives its real length.
    Secret content(std::string(MAX_TOKEN_FILE + 1, '\0'));
    in.read(content.text.data(), static_cast<std::streamsize>(content.text.size()));
    content.text.resize(static_cast<std::size_t>(in.gcount()));
    if (content.text.size() > MAX_TOKEN_FILE) {
        log::warn("the CRM API token file is too long; signing in with saved logins is off");
        return std::nullopt;
    }
    // One line: what follows the first line break is ignored, so an editor's final newline is harmless.
    std::string_view line(content.text);
    line = line.substr(0, line.find('\n'));
    // For files with Windows line ends: "abc\r\n" gives "abc".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!printable_ascii(line)) {
        log::warn("the CRM API token file does not hold one line of printable ASCII; signing in with saved logins is off");
        return std::nullopt;
    }
    return Secret(std::string(line));
}

std::expected<std::optional<SignInReply>, std::string> sign_in(std::string_view origin, std::string_view login,
                                                               std::chrono::milliseconds timeout) {
    auto saved = store::get(login);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!*saved) return std::optional<SignInReply>{};
    const Secret& password = **saved;
    const auto token = api_token();
    if (!token) {
        // Once per run: every sign-in fails alike until the file is put in place.
        static std::once_flag warned;
        std::call_once(warned, [] {
            log::warn("saved_login_sign_in: the CRM API token is not set; it is read from {}",
                      api_token_file().empty() ? std::string("$XDG_CONFIG_HOME/Molarix/crm-api-token")
                                               : api_token_file().string());
        });
        return std::unexpected("network");
    }

    http::Request request;
    request.url = std::string(origin) + "/api.php";
    request.query = {{"action", "login"}};
    request.headers = {{"X-CRM-Auth", token->text}};
    // One limit for the whole exchange, connecting through a proxy included.
    request.timeout = timeout;
    request.connect_timeout = timeout;
    http::Fields form = {{"login", std::string(login)}, {"password", password.text}};
    http::form_body(request, form);
    wipe(form[1].second);
    auto answer = http::send(request);
    wipe(request.body);
    wipe(request.headers.front().second);

    if (!answer) {
        log::warn("saved_login_sign_in failed: {}", answer.error().text);
        return std::unexpected("network");
    }
    if (answer->status == 401 && answer->body.find("invalid_credentials") != std::string::npos) (void)store::forget(login);
    return std::optional<SignInReply>{SignInReply{static_cast<std::uint16_t>(answer->status), answer->text()}};
}

}  // namespace molarix::credentials
