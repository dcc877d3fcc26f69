// The keychain on Linux: the Secret Service through libsecret, with one schema of ours whose
// attributes are the service and the account.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// The object-path calls are the only way to learn the daemon's own lock state; they are marked
// unstable but have not changed since they were added.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/keychain.h"

namespace molarix::keychain {
namespace {

using Clock = std::chrono::steady_clock;

// The attribute list ends at the entry with the null name. With no flags set, the schema's name
// has to match as well as the attributes, so items stored under another schema are not found.
const SecretSchema SCHEMA = {
    "app.molarix.desktop.Password",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* LOCKED = "the keyring is locked";
const std::string TIMED_OUT = fmt::format("the keyring did not answer within {} s", CALL_BOUND.count());
// The daemon's and the bus's texts may name paths and quote what they were sent.
constexpr std::size_t MAX_TEXT = 160;

// The text on one line, at most MAX_TEXT bytes, never cut inside a UTF-8 sequence.
std::string cut(std::string_view text) {
    std::string out;
    for (const char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    if (out.size() <= MAX_TEXT) return out;
    std::size_t end = MAX_TEXT;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    return out + "…";
}

// Cancels every call that outlives its bound: one thread for all calls, asleep while none is open.
class Watchdog {
public:
    void watch(GCancellable* cancellable, Clock::time_point due) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        due_.emplace(due, cancellable);
        changed_.notify_one();
    }

    // After this the watchdog no longer touches `cancellable`.
    void unwatch(GCancellable* cancellable) {
        std::lock_guard lock(mutex_);
        for (auto it = due_.begin(); it != due_.end(); ++it)
            if (it->second == cancellable) {
                due_.erase(it);
                return;
            }
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!due_.empty() && due_.begin()->first <= Clock::now()) {
                g_cancellable_cancel(due_.begin()->second);
                due_.erase(due_.begin());
            }
            if (due_.empty()) {
                changed_.wait(lock);
            } else {
                // A copy: the wait reads its deadline again after waking, when the entry may be gone.
                const Clock::time_point next = due_.begin()->first;
                changed_.wait_until(lock, next);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, GCancellable*> due_;
    bool started_ = false;
};

Watchdog& watchdog() {
    static auto* w = new Watchdog;  // never destroyed: its thread lives as long as the process
    return *w;
}

// Once a call has gone unanswered, one call at a time finds out whether the keyring answers
// again; the others fail at once instead of each holding a thread for its whole bound.
class Silence {
public:
    enum class Admission { Refused, Probe, Plain };

    Admission admit() {
        std::lock_guard lock(mutex_);
        if (!silent_) return Admission::Plain;
        if (probing_) return Admission::Refused;
        probing_ = true;
        return Admission::Probe;
    }

    void finished(Admission admission, bool unanswered) {
        std::lock_guard lock(mutex_);
        silent_ = unanswered;
        if (admission == Admission::Probe) probing_ = false;
    }

private:
    std::mutex mutex_;
    bool silent_ = false;
    bool probing_ = false;
};

Silence& silence() {
    static auto* s = new Silence;
    return *s;
}

// The bound of one call to the keychain, shared by every bus message the call sends. A call the
// silence does not admit sends nothing and fails as unanswered.
struct Bound {
    GCancellable* cancellable = g_cancellable_new();
    Clock::time_point due = Clock::now() + CALL_BOUND;
    Silence::Admission admission = silence().admit();
    bool admitted = admission != Silence::Admission::Refused;
    Bound() {
        if (admitted) watchdog().watch(cancellable, due);
    }
    ~Bound() {
        if (admitted) {
            watchdog().unwatch(cancellable);
            silence().finished(admission, spent());
        }
        g_object_unref(cancellable);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    bool spent() const { return g_cancellable_is_cancelled(cancellable); }
};

struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner() {
        if (error) g_error_free(error);
    }
    std::string text(const Bound& bound) const {
        if (bound.spent()) return TIMED_OUT;
        return error && error->message ? cut(error->message) : "the keyring is not available";
    }
};

// The unlock prompt is the user's: it stays up until they answer it, however long the call that
// raised it may wait, and while it is up no other call raises one. Dismissing a prompt from here
// would end the daemon (its unlock queue asserts), so the unlock runs uncancelled on a thread of
// its own; it ends when the user answers or the daemon goes.
class Unlocker {
    // What a call keeps of its bound for its work after the prompt.
    static constexpr auto AFTER_PROMPT = std::chrono::seconds(2);

public:
    enum class Outcome { Ended, StillPrompting };

    // Unlocks `paths` and waits for the user's answer until shortly before `due`, leaving the call
    // time to read what the answer unlocked: a call that waited on the user is no sign of a
    // keyring gone silent. While an unlock is under way, other calls do not wait for it: a page
    // calling in a loop would hold every pool thread.
    Outcome unlock(std::vector<std::string> paths, Clock::time_point due) {
        std::unique_lock lock(mutex_);
        if (running_) return Outcome::StillPrompting;
        running_ = true;
        std::thread([this, paths = std::move(paths)] { run(paths); }).detach();
        return ended_.wait_until(lock, due - AFTER_PROMPT, [&] { return !running_; }) ? Outcome::Ended
                                                                                     : Outcome::StillPrompting;
    }

private:
    void run(const std::vector<std::string>& paths) {
        GError* error = nullptr;
        if (SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error)) {
            std::vector<const gchar*> list;
            for (const auto& path : paths) list.push_back(path.c_str());
            list.push_back(nullptr);
            gchar** unlocked = nullptr;
            secret_service_unlock_dbus_paths_sync(service, list.data(), nullptr, &unlocked, &error);
            g_strfreev(unlocked);
            g_object_unref(service);
        }
        if (error) g_error_free(error);
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
};

Unlocker& unlocker() {
    static auto* u = new Unlocker;  // never destroyed: its thread may wait on the user past the end
    return *u;
}

constexpr const char* PROMPT_OPEN = "the keyring's unlock prompt is waiting for its password";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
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
    bool any_locked() const { return locked && *locked; }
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

std::expected<std::unique_ptr<SecretService, Unref>, std::string> service_proxy(const Bound& bound) {
    ErrorOwner e;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, bound.cancellable, &e.error);
    if (!s) return std::unexpected(e.text(bound));
    return std::unique_ptr<SecretService, Unref>(s);
}

std::expected<void, std::string> search(SecretService* service, const Table& attrs, const Bound& bound, Paths& found) {
    ErrorOwner e;
    if (!secret_service_search_for_dbus_paths_sync(service, &SCHEMA, attrs.get(), bound.cancellable, &found.unlocked,
                                                   &found.locked, &e.error))
        return std::unexpected(e.text(bound));
    return {};
}

// The object paths of the matching items, asked fresh of the daemon: the lock state cached in
// libsecret's item objects goes stale while nobody runs their main context. Locked items are
// asked to be unlocked; one that stays locked is a failure, never a missing item. With `first`,
// an unlocked match is enough and nothing is unlocked.
std::expected<std::vector<std::string>, std::string> item_paths(SecretService* service, const Table& attrs, bool first,
                                                                const Bound& bound) {
    Paths found;
    if (auto searched = search(service, attrs, bound, found); !searched) return std::unexpected(searched.error());
    std::vector<std::string> out;
    for (gchar** p = found.unlocked; p && *p; ++p) out.emplace_back(*p);
    if (!found.any_locked() || (first && !out.empty())) return out;

    std::vector<std::string> locked;
    for (gchar** p = found.locked; *p; ++p) locked.emplace_back(*p);
    if (unlocker().unlock(std::move(locked), bound.due) == Unlocker::Outcome::StillPrompting) return std::unexpected(PROMPT_OPEN);
    // Whatever the user answered, the daemon now tells what is unlocked.
    Paths again;
    if (auto searched = search(service, attrs, bound, again); !searched) return std::unexpected(searched.error());
    out.clear();
    for (gchar** p = again.unlocked; p && *p; ++p) out.emplace_back(*p);
    if (again.any_locked() && !(first && !out.empty())) return std::unexpected(LOCKED);
    return out;
}

// Storing into a locked collection would raise a prompt inside the store, where the bound would
// dismiss it: the default collection is unlocked first, the way items are.
std::expected<void, std::string> unlock_default_collection(SecretService* service, const Bound& bound) {
    ErrorOwner e;
    gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", bound.cancellable, &e.error);
    if (e.error) return std::unexpected(e.text(bound));
    if (!path) return {};  // none yet: the store makes it
    const std::string collection(path);
    g_free(path);
    auto locked = [&]() -> std::expected<bool, std::string> {
        ErrorOwner get_error;
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), collection.c_str(),
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, bound.cancellable, &get_error.error);
        if (!reply) return std::unexpected(get_error.text(bound));
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool is_locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return is_locked;
    };
    auto now = locked();
    if (!now || !*now) return now ? std::expected<void, std::string>{} : std::unexpected(now.error());
    if (unlocker().unlock({collection}, bound.due) == Unlocker::Outcome::StillPrompting) return std::unexpected(PROMPT_OPEN);
    now = locked();
    if (!now) return std::unexpected(now.error());
    if (*now) return std::unexpected(LOCKED);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
    const Bound bound;
    if (!bound.admitted) return std::unexpected(TIMED_OUT);
    auto proxy = service_proxy(bound);
    if (!proxy) return std::unexpected(proxy.error());
    const auto paths = item_paths(proxy->get(), attributes(service, account), true, bound);
    if (!paths) return std::unexpected(paths.error());
    if (paths->empty()) return std::optional<std::string>{};
    ErrorOwner e;
    SecretValue* value =
        secret_service_get_secret_for_dbus_path_sync(proxy->get(), paths->front().c_str(), bound.cancellable, &e.error);
    if (!value) return std::unexpected(e.error ? e.text(bound) : "the keyring did not give the item's data");
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::optional<std::string> out(std::in_place, data, length);
    secret_value_unref(value);
    return out;
}

std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view data) {
    const Bound bound;
    if (!bound.admitted) return std::unexpected(TIMED_OUT);
    auto proxy = service_proxy(bound);
    if (!proxy) return std::unexpected(proxy.error());
    if (auto unlocked = unlock_default_collection(proxy->get(), bound); !unlocked) return unlocked;
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    ErrorOwner e;
    const gboolean ok = secret_password_storev_binary_sync(&SCHEMA, attributes(service, account).get(), SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, bound.cancellable, &e.error);
    secret_value_unref(value);
    if (!ok) return std::unexpected(e.text(bound));
    return {};
}

// The items are found (and unlocked) the way reads find them: a delete of a locked item would
// raise its prompt inside the delete, where the bound would dismiss it.
std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
    const Bound bound;
    if (!bound.admitted) return std::unexpected(TIMED_OUT);
    auto proxy = service_proxy(bound);
    if (!proxy) return std::unexpected(proxy.error());
    const auto paths = item_paths(proxy->get(), attributes(service, account), false, bound);
    if (!paths) return std::unexpected(paths.error());
    for (const auto& path : *paths) {
        ErrorOwner e;
        if (!secret_service_delete_item_dbus_path_sync(proxy->get(), path.c_str(), bound.cancellable, &e.error))
            return std::unexpected(e.text(bound));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> list(std::string_view service) {
    const Bound bound;
    if (!bound.admitted) return std::unexpected(TIMED_OUT);
    auto proxy = service_proxy(bound);
    if (!proxy) return std::unexpected(proxy.error());
    const auto paths = item_paths(proxy->get(), attributes(service, std::nullopt), false, bound);
    if (!paths) return std::unexpected(paths.error());
    std::vector<std::string> out;
    for (const auto& path : *paths) {
        ErrorOwner e;
        std::unique_ptr<SecretItem, Unref> item(
            secret_item_new_for_dbus_path_sync(proxy->get(), path.c_str(), SECRET_ITEM_NONE, bound.cancellable, &e.error));
        if (!item) return std::unexpected(e.text(bound));
        GHashTable* attrs = secret_item_get_attributes(item.get());
        const auto* account = attrs ? static_cast<const gchar*>(g_hash_table_lookup(attrs, "account")) : nullptr;
        out.emplace_back(account ? account : "");
        if (attrs) g_hash_table_unref(attrs);
    }
    return out;
}

}  // namespace molarix::keychain
