#include "credentials/logins.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix {

std::expected<std::vector<std::string>, std::string> keychain::accounts(std::string_view service) {
    auto listed = list(service);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::pair<std::string, std::string>> keyed;  // lower-case form, name
    for (auto& name : *listed)
        if (!name.empty()) keyed.emplace_back(utf8::lower(name), std::move(name));
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
    // Exact duplicates go wherever they stand: two spellings that fold alike may sit between them.
    std::vector<std::string> out;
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

const std::string STORE_REFUSED = "Credential store unavailable";

// New logins whose store failed: a keyring that did not answer in time may still carry the
// store out when it runs again, after the page was told it failed. The next listing undoes it.
// A store and an undoing take turns (`changing`), so that a login saved again meanwhile is never
// the one undone; each waits at most the keychain's own bound for the other.
struct Unsettled {
    std::mutex mutex;
    std::vector<std::string> logins;
    std::mutex changing;
};

Unsettled& unsettled() {
    static Unsettled u;
    return u;
}

bool still_unsettled(std::string_view login) {
    auto& u = unsettled();
    std::lock_guard lock(u.mutex);
    return std::ranges::find(u.logins, login) != u.logins.end();
}

void mark_unsettled(std::string_view login, bool unsettled_now) {
    auto& u = unsettled();
    std::lock_guard lock(u.mutex);
    std::erase(u.logins, login);
    if (unsettled_now) u.logins.emplace_back(login);
}

void settle(std::vector<std::string>& listed) {
    std::vector<std::string> logins;
    {
        auto& u = unsettled();
        std::lock_guard lock(u.mutex);
        logins = u.logins;
    }
    // The listing came after the store on the same bus, so a store not listed now never comes.
    for (const auto& login : logins) {
        const auto it = std::ranges::find(listed, login);
        if (it == listed.end()) {
            mark_unsettled(login, false);
            continue;
        }
        std::lock_guard turn(unsettled().changing);
        if (!still_unsettled(login)) continue;  // saved again since
        if (!keychain::remove(LOGIN_SERVICE, login)) continue;  // tried again at the next listing
        mark_unsettled(login, false);
        listed.erase(it);
        log::warn("saved logins: a login whose saving had failed was stored late by the keyring; it is removed again");
    }
}

std::expected<std::vector<std::string>, std::string> listed_logins() {
    auto listed = keychain::accounts(LOGIN_SERVICE);
    if (!listed) return std::unexpected(store_failure(listed.error()));
    settle(*listed);
    return listed;
}

std::optional<std::string> match(const std::vector<std::string>& accounts, std::string_view login) {
    const std::string wanted = utf8::lower(login);
    for (const auto& account : accounts)
        if (utf8::lower(account) == wanted) return account;
    return std::nullopt;
}

std::expected<void, std::string> put_into(const std::vector<std::string>& accounts, std::string_view login,
                                          std::string_view password) {
    const auto existing = match(accounts, login);
    if (existing && *existing != login) (void)keychain::remove(LOGIN_SERVICE, *existing);
    std::lock_guard turn(unsettled().changing);
    if (auto stored = keychain::write(LOGIN_SERVICE, login, password); !stored) {
        log::warn("saved logins: the keyring did not store a login: {}", stored.error());
        mark_unsettled(login, !existing);
        return std::unexpected(STORE_REFUSED);
    }
    mark_unsettled(login, false);
    return {};
}

}  // namespace

std::string store_failure(std::string_view keychain_text) { return fmt::format("Хранилище паролей недоступно: {}", keychain_text); }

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

std::expected<std::optional<std::string>, std::string> find(std::string_view login) {
    auto listed = listed_logins();
    if (!listed) return std::unexpected(std::move(listed.error()));
    return match(*listed, login);
}

std::expected<std::optional<Secret>, std::string> get(std::string_view login) {
    const auto account = find(login);
    if (!account) return std::unexpected(account.error());
    if (!*account) return std::optional<Secret>{};
    auto data = keychain::read(LOGIN_SERVICE, **account);
    if (!data) return std::unexpected(store_failure(data.error()));
    if (!*data) return std::optional<Secret>{};
    Secret password(std::move(**data));
    if (!utf8::decode(password.text)) return std::optional<Secret>{};
    return std::optional<Secret>(std::move(password));
}

std::expected<void, std::string> forget(std::string_view login) {
    const auto account = find(login);
    if (!account) return std::unexpected(account.error());
    if (!*account) return {};
    if (auto removed = keychain::remove(LOGIN_SERVICE, **account); !removed) return std::unexpected(store_failure(removed.error()));
    return {};
}

}  // namespace store

std::expected<std::vector<std::string>, std::string> saved_logins() { return listed_logins(); }

std::expected<void, std::string> save_login(std::string_view login, std::string_view password) {
    const auto cleaned = clean_login(login);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (auto ok = check_password(password); !ok) return ok;
    // One listing serves both the limit and the store, so the limit is checked against what the
    // store then finds.
    const auto saved = listed_logins();
    if (!saved) return std::unexpected(saved.error());
    if (saved->size() >= MAX_SAVED_LOGINS &&
        std::ranges::none_of(*saved, [&](const std::string& s) { return ascii_equal_ignoring_case(s, *cleaned); }))
        return std::unexpected("Too many saved logins");
    return put_into(*saved, *cleaned, password);
}

std::expected<void, std::string> forget_login(std::string_view login) {
    const auto cleaned = clean_login(login);
    if (!cleaned) return std::unexpected(cleaned.error());
    return store::forget(*cleaned);
}

void forget_all() {
    const auto listed = listed_logins();
    if (!listed) {
        log::warn("saved logins were not removed: {}", listed.error());
        return;
    }
    for (const auto& account : *listed)
        if (auto removed = keychain::remove(LOGIN_SERVICE, account); !removed)
            log::warn("a saved login was not removed: {}", removed.error());
}

}  // namespace credentials
}  // namespace molarix
