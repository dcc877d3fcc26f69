#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace molarix {

// The per-user application-support folder joined with "Molarix"; computed, never created.
std::filesystem::path molarix_data_dir();

struct AppSettings {
    bool notifications_enabled = true;
    bool mobile_mode = false;

    bool operator==(const AppSettings&) const = default;

    // Never fails: a missing, broken or partial file gives the defaults.
    static AppSettings load();
    std::expected<void, std::error_code> save() const;

    // The file form and its reading, apart from the file itself.
    static AppSettings parse(std::string_view text);
    std::string to_text() const;
};

// What the user is told when a switch could not be saved, with the system's reason.
std::string settings_not_saved_message(std::error_code error);

struct UpdateInfo {
    std::string version;
    std::string current;
    std::string notes;
};

// Process-wide state of the shell and the desktop services. One mutex per guarded field; the
// flags and the count are single atomic operations.
struct DesktopState {
    template <class T>
    struct Guarded {
        std::mutex mutex;
        T value{};
    };

    Guarded<std::optional<std::chrono::steady_clock::time_point>> unlock_failed_at;
    Guarded<std::optional<UpdateInfo>> pending_update;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> update_dismissed_at;
    std::atomic<std::uint32_t> unlock_failures{0};
    std::atomic<bool> notifications_enabled{true};
    std::atomic<bool> bridge_running{false};
    std::atomic<bool> mobile_mode{false};
};

// The payload of the CRM page's "unread-changed" event.
struct UnreadPayload {
    std::uint32_t count = 0;

    static std::optional<UnreadPayload> parse(std::string_view text);
};

}  // namespace molarix
