// The keychain on Linux: the Secret Service through libsecret, with one schema of ours whose
// attributes are the service and the account.

#include <memory>
#include <utility>

// The object-path calls are the only way to learn the daemon's own lock state; they are marked
// unstable but have not changed since they were added.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "platform/keychain.h"

namespace molarix::keychain {
namespace {

// The attribute list ends at the entry with the null name. With no flags set, the schema's name
// has to match as well as the attributes, so items stored under another schema are not found.
const SecretSchema SCHEMA = {
    "app.molarix.desktop.Password",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* LOCKED = "the keyring is locked";

// Frees the error a GLib call may have left, on every way out of the scope. The pointer must be
// null when its address is handed over, so each call that reports an error gets its own object.
struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner() {
        if (error) g_error_free(error);
    }
    // The fixed text covers a call that fails without setting an error.
    std::string text() const { return error && error->message ? error->message : "the keyring is not available"; }
};

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
// Owns the two path lists of a search. Copying is off because two owners would free the same
// lists; g_strfreev accepts null, so lists that were never filled in need no special case.
struct Paths {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    Paths() = default;
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;
    ~Paths() {
        g_strfreev(unlocked);
        g_strfreev(locked);
    }
};

using Table = std::unique_ptr<GHashTable, TableUnref>;

// Keys and values are copied because the table frees both with g_free, and because the views need
// not end in a NUL byte. Without an account the table matches the service's items whatever their
// account, as list needs.
Table attributes(std::string_view service, std::optional<std::string_view> account) {
    Table t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(t.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    if (account) g_hash_table_insert(t.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
    return t;
}

std::expected<std::unique_ptr<SecretService, Unref>, std::string> service_proxy() {
    ErrorOwner e;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
    if (!s) return std::unexpected(e.text());
    return std::unique_ptr<SecretService, Unref>(s);
}

// The object paths of the matching items, asked fresh of the daemon: the lock state cached in
// libsecret's item objects goes stale while nobody runs their main context. Locked items are
// asked to be unlocked; one that stays locked is a failure, never a missing item. With `first`,
// an unlocked match is enough and nothing is unlocked.
std::expected<std::vector<std::string>, std::string> item_paths(SecretService* service, const Table& attrs, bool first) {
    Paths found;
    ErrorOwner e;
    if (!secret_service_search_for_dbus_paths_sync(service, &SCHEMA, attrs.get(), nullptr, &found.unlocked, &found.locked,
                                                   &e.error))
        return std::unexpected(e.text());
    std::vector<std::string> out;
    for (gchar** p = found.unlocked; p && *p; ++p) out.emplace_back(*p);
    if (!found.locked || !*found.locked || (first && !out.empty())) return out;
    gchar** now_unlocked = nullptr;
    ErrorOwner unlock_error;
    const gint count = secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(found.locked), nullptr,
                                                             &now_unlocked, &unlock_error.error);
    for (gchar** p = now_unlocked; p && *p; ++p) out.emplace_back(*p);
    // The paths are copied by now, and freeing the list before the test below keeps the early
    // return from leaking it.
    g_strfreev(now_unlocked);
    // Unlocking can fall short without setting an error, so the count is compared too: with three
    // locked matches and two unlocked, 2 < 3 makes the whole search a failure, although two paths
    // were already added.
    if (unlock_error.error || count < static_cast<gint>(g_strv_length(found.locked))) return std::unexpected(LOCKED);
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
    auto proxy = service_proxy();
    if (!proxy) return std::unexpected(proxy.error());
    const auto paths = item_paths(proxy->get(), attributes(service, account), true);
    if (!paths) return std::unexpected(paths.error());
    // No path means that nothing matched: a match that stayed locked has already come back as an
    // error.
    if (paths->empty()) return std::optional<std::string>{};
    ErrorOwner e;
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(proxy->get(), paths->front().c_str(), nullptr, &e.error);
    if (!value) return std::unexpected(e.error ? e.text() : "the keyring did not give the item's data");
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built with the length, so data that holds NUL bytes comes back whole, and copied before the
    // value is released.
    std::optional<std::string> out(std::in_place, data, length);
    secret_value_unref(value);
    return out;
}

std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view data) {
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    ErrorOwner e;
    // An item with the same attributes is replaced, so no search is needed first. The attribute
    // table is a temporary that lives until the call has returned.
    const gboolean ok = secret_password_storev_binary_sync(&SCHEMA, attributes(service, account).get(),
                                                           SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &e.error);
    secret_value_unref(value);
    if (!ok) return std::unexpected(e.text());
    return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
    ErrorOwner e;
    // The call returns false both when nothing matched and when it failed, so only the error tells
    // the two apart.
    secret_password_clearv_sync(&SCHEMA, attributes(service, account).get(), nullptr, &e.error);
    if (e.error) return std::unexpected(e.text());
    return {};
}

std::expected<std::vector<std::string>, std::string> list(std::string_view service) {
    auto proxy = service_proxy();
    if (!proxy) return std::unexpected(proxy.error());
    // Every matching path is needed here, so a single item that stays locked fails the whole
    // listing.
    const auto paths = item_paths(proxy->get(), attributes(service, std::nullopt), false);
    if (!paths) return std::unexpected(paths.error());
    std::vector<std::string> out;
    for (const auto& path : *paths) {
        ErrorOwner e;
        std::unique_ptr<SecretItem, Unref> item(
            secret_item_new_for_dbus_path_sync(proxy->get(), path.c_str(), SECRET_ITEM_NONE, nullptr, &e.error));
        if (!item) return std::unexpected(e.text());
        GHashTable* attrs = secret_item_get_attributes(item.get());
        const auto* account = attrs ? static_cast<const gchar*>(g_hash_table_lookup(attrs, "account")) : nullptr;
        // An item without the account attribute still takes its place in the list, as an empty
        // text. The name is copied before the table that owns it is released.
        out.emplace_back(account ? account : "");
        if (attrs) g_hash_table_unref(attrs);
    }
    return out;
}

}  // namespace molarix::keychain
