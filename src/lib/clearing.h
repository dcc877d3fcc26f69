#pragma once

// Clearing of the web caches, or a reset of the web data, the settings and the saved logins, at
// the next start: the web views must be gone before their stores can be deleted, so the user's
// choice is written into a marker and the program restarts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/shell.h"

namespace molarix {

inline constexpr std::string_view CLEAR_MARKER = "pending_clear";
inline constexpr auto CLEAR_SETTLE = std::chrono::milliseconds(1500);

// The web view's stores of this user under the home folder's Library, per application name.
struct WebKitStore {
    std::vector<std::filesystem::path> cache;
    std::vector<std::filesystem::path> data;
};
WebKitStore webkit_store_at(const std::optional<std::filesystem::path>& home, const std::vector<std::string>& names);
// The application identifier, then the executable's file name when it differs.
std::vector<std::string> webkit_app_names(std::string_view identifier,
                                          const std::optional<std::filesystem::path>& executable);

// Deletes a file or a tree and gives the bytes that are gone as measured. A link is removed
// itself; what it points to is neither deleted nor counted.
std::uint64_t remove_path(const std::filesystem::path& path);

std::string cache_cleared_message(std::uint64_t freed_bytes);
inline constexpr std::string_view FULL_RESET_MESSAGE = "Все данные приложения удалены. Войдите в систему заново.";

// Starts that take up one clearing before it is given up.
inline constexpr std::size_t CLEAR_ATTEMPTS = 3;
std::string clearing_failed_message(std::error_code reason);
inline constexpr std::string_view CLEARING_GIVEN_UP_MESSAGE =
    "Очистка не завершилась и больше не повторяется; часть данных могла остаться. Повторите очистку.";

// Carries out a clearing confirmed before the last restart; the message for the user, if any.
std::optional<std::string> run_pending_clear(const std::filesystem::path& data_dir,
                                             std::chrono::milliseconds settle = CLEAR_SETTLE);

// Writes the marker (the data folder is not created); the write error's text on failure.
std::expected<void, std::string> write_clear_marker(const std::filesystem::path& data_dir, bool full);

shell::WindowSpec cache_confirm_window_spec();
void open_clear_cache_dialog();

}  // namespace molarix
