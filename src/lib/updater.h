#pragma once

// The update checker and the update window.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "lib/state.h"
#include "lib/update_service.h"
#include "platform/shell.h"

namespace molarix {

inline constexpr auto FIRST_UPDATE_CHECK = std::chrono::seconds(15);
inline constexpr auto UPDATE_CHECK_PAUSE = std::chrono::seconds(60);
// A dismissed window comes back for the same version after this long.
inline constexpr auto UPDATE_REOPEN_AFTER = std::chrono::seconds(14'400);

using UpdateCheck = std::expected<std::optional<updates::Release>, std::string>;

shell::Json to_json(const UpdateInfo& info);
shell::WindowSpec update_toast_spec();

void schedule_update_checker(AppState& state);
// One check: asks the feed and records what it found.
void check_and_notify(AppState& state);
// Records one check's result made at the monotonic instant `now`.
void note_update_check(AppState& state, const UpdateCheck& found, std::chrono::steady_clock::time_point now);
void open_update_toast(AppState& state);

std::optional<UpdateInfo> get_update_info(AppState& state);
void dismiss_update(AppState& state, std::chrono::steady_clock::time_point now);
// Nothing when the feed offers nothing newer; otherwise the program restarts on success.
std::expected<void, std::string> download_install_update(AppState& state);

}  // namespace molarix
