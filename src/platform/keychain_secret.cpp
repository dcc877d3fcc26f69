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
            if (due_.empty())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, due_.begin()->first);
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

// The bound of one call to the keychain, shared by every bus message the call sends.
struct Bound {
    GCancellable* cancellable = g_cancellable_new();
    Clock::time_point due = Clock::now() + CALL_BOUND;
    Bound() { watchdog().watch(cancellable, due); }
    ~Bound() {
        watchdog().unwatch(cancellable);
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

// Calls that may put up the keyring's unlock prompt take turns, so that the user never sees two
// prompts at once, and a call that waited for another's prompt does not raise a new one.
class PromptGate {
public:
    enum class Turn { Mine, AfterAnother, TimedOut };

    Turn take(Clock::time_point due) {
        std::unique_lock lock(mutex_);
        const bool waited = busy_;
        if (!free_.wait_until(lock, due, [&] { return !busy_; })) return Turn::TimedOut;
        busy_ = true;
        return waited ? Turn::AfterAnother : Turn::Mine;
    }

    void give_back() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
};

PromptGate& prompt_gate() {
    static auto* g = new PromptGate;
    return *g;
}

// Holds the prompt gate for a call that may prompt, waiting its turn as long as the call's bound
// allows.
struct PromptTurn {
    PromptGate::Turn turn;
    explicit PromptTurn(const Bound& bound) : turn(prompt_gate().take(bound.due)) {}
    ~PromptTurn() {
        if (turn != PromptGate::Turn::TimedOut) prompt_gate().give_back();
    }
    PromptTurn(const PromptTurn&) = delete;
    PromptTurn& operator=(const PromptTurn&) = delete;
};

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

    const PromptTurn turn(bound);
    if (turn.turn == PromptGate::Turn::TimedOut) return std::unexpected(TIMED_OUT);
    if (turn.turn == PromptGate::Turn::AfterAnother) {
        // The user has just answered a prompt for the same keyring: what is still locked stays so.
        Paths again;
        if (auto searched = search(service, attrs, bound, again); !searched) return std::unexpected(searched.error());
        if (again.any_locked() && !(first && again.unlocked && *again.unlocked)) return std::unexpected(LOCKED);
        out.clear();
        for (gchar** p = again.unlocked; p && *p; ++p) out.emplace_back(*p);
        return out;
    }
    gchar** now_unlocked = nullptr;
    ErrorOwner unlock_error;
    const gint count = secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(found.locked), bound.cancellable,
                                                             &now_unlocked, &unlock_error.error);
    for (gchar** p = now_unlocked; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(now_unlocked);
    if (bound.spent()) return std::unexpected(TIMED_OUT);
    if (unlock_error.error || count < static_cast<gint>(g_strv_length(found.locked))) return std::unexpected(LOCKED);
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
    const Bound bound;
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

// Storing into a locked keyring puts up its unlock prompt: the store takes its turn at the gate.
std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view data) {
    const Bound bound;
    const PromptTurn turn(bound);
    if (turn.turn == PromptGate::Turn::TimedOut) return std::unexpected(TIMED_OUT);
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    ErrorOwner e;
    const gboolean ok = secret_password_storev_binary_sync(&SCHEMA, attributes(service, account).get(), SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, bound.cancellable, &e.error);
    secret_value_unref(value);
    if (!ok) return std::unexpected(e.text(bound));
    return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
    const Bound bound;
    const PromptTurn turn(bound);
    if (turn.turn == PromptGate::Turn::TimedOut) return std::unexpected(TIMED_OUT);
    ErrorOwner e;
    secret_password_clearv_sync(&SCHEMA, attributes(service, account).get(), bound.cancellable, &e.error);
    if (e.error || bound.spent()) return std::unexpected(e.text(bound));
    return {};
}

std::expected<std::vector<std::string>, std::string> list(std::string_view service) {
    const Bound bound;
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
