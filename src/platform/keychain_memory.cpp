#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/keychain.h"
#include "platform/keychain_memory.h"

namespace molarix {
namespace {

struct Store {
    std::mutex mutex;
    // Kept in insertion order per service, like a real keyring's listing.
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> items;
    bool locked = false;
    bool read_only = false;
    bool writes_late = false;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> late;
    int writes = 0;
    std::chrono::milliseconds read_delay{0};

    // Gives the first match in insertion order, so of two planted twins the older one is read,
    // replaced or removed. The caller must hold the mutex while it uses the iterator.
    auto find(std::string_view service, std::string_view account) {
        return std::ranges::find_if(items, [&](const auto& i) { return i.first.first == service && i.first.second == account; });
    }

    void store(std::string_view service, std::string_view account, std::string_view data) {
        if (const auto it = find(service, account); it != items.end())
            it->second = data;
        else
            items.push_back({{std::string(service), std::string(account)}, std::string(data)});
        ++writes;
    }

    void carry_out_late_writes() {
        for (auto& [key, data] : late) store(key.first, key.second, data);
        late.clear();
    }
};

Store& store() {
    static Store s;
    return s;
}

constexpr const char* LOCKED = "the keyring is locked";

}  // namespace

namespace keychain {

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
    auto& s = store();
    std::unique_lock lock(s.mutex);
    if (const auto delay = s.read_delay; delay.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    s.carry_out_late_writes();
    if (s.locked) return std::unexpected(LOCKED);
    const auto it = s.find(service, account);
    if (it == s.items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view data) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.carry_out_late_writes();
    if (s.locked) return std::unexpected(LOCKED);
    if (s.read_only) return std::unexpected("the keyring refused the item");
    if (s.writes_late) {
        s.late.push_back({{std::string(service), std::string(account)}, std::string(data)});
        return std::unexpected(fmt::format("the keyring did not answer within {} s", CALL_BOUND.count()));
    }
    s.store(service, account, data);
    return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.carry_out_late_writes();
    if (s.locked) return std::unexpected(LOCKED);
    if (const auto it = s.find(service, account); it != s.items.end()) s.items.erase(it);
    return {};
}

std::expected<std::vector<std::string>, std::string> list(std::string_view service) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.carry_out_late_writes();
    if (s.locked) return std::unexpected(LOCKED);
    std::vector<std::string> out;
    for (const auto& [key, data] : s.items)
        if (key.first == service) out.push_back(key.second);
    return out;
}

}  // namespace keychain

namespace keychain_memory {

void reset() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.items.clear();
    s.locked = false;
    s.read_only = false;
    s.writes_late = false;
    s.late.clear();
    s.writes = 0;
    s.read_delay = {};
}

void plant(std::string_view service, std::string_view account, std::string_view data) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    // Unlike write, this looks for no existing match, ignores the flags and leaves the write count
    // alone.
    s.items.push_back({{std::string(service), std::string(account)}, std::string(data)});
}

void set_read_delay(std::chrono::milliseconds delay) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.read_delay = delay;
}

void set_locked(bool locked) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.locked = locked;
}

void set_writes_late(bool late) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.writes_late = late;
}

void set_read_only(bool read_only) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.read_only = read_only;
}

int writes() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return s.writes;
}

}  // namespace keychain_memory
}  // namespace molarix
