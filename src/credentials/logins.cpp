/*
 * Keeps login names with their passwords in the keychain under one service, and decides which
 * caller may ask for them. Saving and forgetting first clean the login, then go to the store
 * functions, which match it against the listed accounts without regard to case. No list is cached:
 * each lookup reads the accounts anew. The caller check is not made by the other functions here,
 * so code that serves a page has to call guard() first.
 */
#include "credentials/logins.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/utf8.h"

namespace molarix {

// Gives the names sorted by their lower-case form, without empty ones. A keychain that cannot be
// listed looks the same as one without accounts.
std::vector<std::string> keychain::accounts(std::string_view service) {
    auto listed = list(service);
    if (!listed) return {};
    std::vector<std::pair<std::string, std::string>> keyed;  // lower-case form, name
    // The move is only a cast here; the name is taken over when the pair is built, after its
    // lower-case copy has been made.
    for (auto& name : *listed)
        if (!name.empty()) keyed.emplace_back(utf8::lower(name), std::move(name));
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
    // Exact duplicates go wherever they stand: two spellings that fold alike may sit between them.
    std::vector<std::string> out;
    // "Anna", "anna", "Anna" share one sort key and keep that order, so comparing neighbours alone
    // would let the second "Anna" through.
    for (auto& [lower, name] : keyed)
        if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
    return out;
}

namespace credentials {
namespace {

// Refuses the control characters below 0x20 and from 0x7F to 0x9F, and the star on request.
bool forbidden_char(char32_t c, bool star_too) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (star_too && c == U'*'); }

// Folds A to Z only; all other bytes must be equal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, fold, fold);
}

}  // namespace

// A short string may be copied out of its inline buffer instead of handed over, leaving the
// password behind. The source's size no longer tells how much, so its whole capacity is wiped.
Secret::Secret(std::string&& t) : text(std::move(t)) { OPENSSL_cleanse(t.data(), t.capacity()); }
// Copies on purpose: the source keeps its size, so exactly its bytes can be wiped. It is left
// holding zeros, not empty.
Secret::Secret(Secret&& other) noexcept : text(other.text) { OPENSSL_cleanse(other.text.data(), other.text.size()); }
Secret::~Secret() { OPENSSL_cleanse(text.data(), text.size()); }

// An empty result means the caller may go on; a text is the refusal. Both checks give the same
// text, so it does not tell which one failed.
std::optional<std::string> guard(const shell::Caller& caller, std::string_view crm_origin) {
    const std::string refusal = "Forbidden caller";
    if (caller.label != "main") return refusal;
    const auto origin = http::origin_of(caller.url);
    if (!origin || *origin != crm_origin) return refusal;
    return std::nullopt;
}

std::expected<std::string, std::string> clean_login(std::string_view login) {
    const std::unexpected<std::string> invalid("Invalid login");
    auto points = utf8::decode(login);
    if (!points) return invalid;
    std::u32string_view view(*points);
    while (!view.empty() && utf8::is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && utf8::is_space(view.back())) view.remove_suffix(1);
    // The length counts code points after trimming, not bytes: 64 Cyrillic letters take 128 bytes
    // and still pass.
    if (view.empty() || view.size() > 64) return invalid;
    if (std::ranges::any_of(view, [](char32_t c) { return forbidden_char(c, true); })) return invalid;
    return utf8::encode(view);
}

// Takes 1 to 256 code points. Unlike a login, a password is not trimmed and may contain a star.
std::expected<void, std::string> check_password(std::string_view password) {
    const auto points = utf8::decode(password);
    if (!points || points->empty() || points->size() > 256 ||
        std::ranges::any_of(*points, [](char32_t c) { return forbidden_char(c, false); }))
        return std::unexpected("Invalid password");
    return {};
}

namespace store {

// Returns the name as it is stored, which may differ in case from the one asked for; the keychain
// calls need that spelling.
std::optional<std::string> find(std::string_view login) {
    const std::string wanted = utf8::lower(login);
    for (auto& account : keychain::accounts(LOGIN_SERVICE))
        if (utf8::lower(account) == wanted) return account;
    return std::nullopt;
}

std::optional<Secret> get(std::string_view login) {
    const auto account = find(login);
    if (!account) return std::nullopt;
    auto data = keychain::read(LOGIN_SERVICE, *account);
    if (!data || !*data) return std::nullopt;
    // Wrapped before the check below, so that the bytes are wiped also when they are refused.
    Secret password(std::move(**data));
    if (!utf8::decode(password.text)) return std::nullopt;
    return password;
}

std::expected<void, std::string> put(std::string_view login, std::string_view password) {
    // An entry under another spelling is removed, so that "Anna" does not stay beside "anna".
    if (const auto existing = find(login); existing && *existing != login) (void)keychain::remove(LOGIN_SERVICE, *existing);
    if (!keychain::write(LOGIN_SERVICE, login, password)) return std::unexpected("Credential store unavailable");
    return {};
}

void forget(std::string_view login) {
    if (const auto account = find(login)) (void)keychain::remove(LOGIN_SERVICE, *account);
}

}  // namespace store

std::vector<std::string> saved_logins() { return keychain::accounts(LOGIN_SERVICE); }

std::expected<void, std::string> save_login(std::string_view login, std::string_view password) {
    const auto cleaned = clean_login(login);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (auto ok = check_password(password); !ok) return ok;
    const auto saved = saved_logins();
    // The limit applies to new names only: with a full list, the password of a saved login can
    // still be changed.
    if (saved.size() >= MAX_SAVED_LOGINS &&
        std::ranges::none_of(saved, [&](const std::string& s) { return ascii_equal_ignoring_case(s, *cleaned); }))
        return std::unexpected("Too many saved logins");
    return store::put(*cleaned, password);
}

// Forgetting a login that was never saved succeeds too; only an invalid name is an error.
std::expected<void, std::string> forget_login(std::string_view login) {
    const auto cleaned = clean_login(login);
    if (!cleaned) return std::unexpected(cleaned.error());
    store::forget(*cleaned);
    return {};
}

void forget_all() {
    // Loops over a copy of the names, so removing entries does not disturb it. Of two spellings
    // that fold alike, each pass removes the first one still listed.
    for (const auto& account : keychain::accounts(LOGIN_SERVICE)) store::forget(account);
}

}  // namespace credentials
}  // namespace molarix
