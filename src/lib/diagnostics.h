#pragma once

// The diagnostics shortcut, the code window with the server's check and its lock-out, the
// diagnostics window's report and the support codes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr auto UNLOCK_WAIT = std::chrono::seconds(30);
inline constexpr auto REDEEM_TIMEOUT = std::chrono::seconds(20);
inline constexpr auto DIAGNOSTICS_OPEN_DELAY = std::chrono::milliseconds(150);
inline constexpr std::size_t LOG_TAIL_LINES = 80;

// 16 hex digits: FNV-1a of "<COMPUTERNAME>-<USERNAME>", with "unknown" and "u" for unset ones.
std::string machine_id_short();

shell::WindowSpec password_window_spec();
shell::WindowSpec diagnostics_window_spec();
void register_diagnostics_hotkey();
void open_password_window();
void open_diagnostics_window();

// The CRM server's verdict on a code: accepted or rejected, or a text for the page.
std::expected<bool, std::string> redeem_diagnostics_code(const std::string& api_url, const std::string& digits);
std::expected<bool, std::string> diagnostics_unlock(AppState& state, std::string_view code, const std::string& api_url,
                                                    std::chrono::steady_clock::time_point now);

shell::Json get_diagnostics(AppState& state, const std::filesystem::path& data_dir);
// The last `lines` lines of the newest .log file in `logs`; empty when there is none to read.
std::vector<std::string> read_log_tail(const std::filesystem::path& logs, std::size_t lines);
// Bytes under `folder`, links counted as themselves and never followed.
std::uint64_t dir_size(const std::filesystem::path& folder);

bool open_main_devtools();
// The folder opened with the desktop's default application; the desktop's error when nothing
// could open it.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);
std::expected<void, std::string> open_log_folder(const std::filesystem::path& data_dir);

struct SupportSnapshot {
    std::string code;
    std::string created_at;
    std::string machine_id;

    shell::Json to_json() const;
};

// `code_time` and `created_time` are the two clock readings, in seconds since the epoch.
SupportSnapshot support_snapshot(std::int64_t code_time, std::int64_t created_time, const std::string& machine_id);
std::string support_file_text(const SupportSnapshot& snapshot);
// Writes snapshots/<code>.txt in the data folder; a failure to write still answers the code.
SupportSnapshot generate_support_code(const std::filesystem::path& data_dir);

}  // namespace molarix
