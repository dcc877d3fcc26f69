#include "lib/rows.h"

#include "lib/clearing.h"
#include "lib/diagnostics.h"
#include "lib/tray.h"
#include "lib/updater.h"
#include "platform/origin.h"

namespace molarix {

namespace {

// The update window's commands.
void add_updater_rows(std::vector<Command>& table) {
    const Guard toast = only("update_toast");
    table.push_back(command<>("get_update_info", Runs::MainThread, toast, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  // Having no update to show answers null, not an error, so the
                                  // page has to handle both forms.
                                  const auto info = get_update_info(state);
                                  return info ? to_json(*info) : Json(nullptr);
                              }));
    table.push_back(command<>("dismiss_update", Runs::MainThread, toast, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  // The steady clock is used so that a change of the system time
                                  // does not shift the moment of dismissal.
                                  dismiss_update(state, std::chrono::steady_clock::now());
                                  return Json(nullptr);
                              }));
    // A task, unlike the two rows above, because a download on the main thread would hold up the
    // windows.
    table.push_back(command<>("download_install_update", Runs::Task, toast, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return answer(download_install_update(state));
                              }));
}

// The diagnostics code window and the diagnostics window.
void add_diagnostics_rows(std::vector<Command>& table) {
    table.push_back(command<std::string>(
        "diagnostics_unlock", Runs::Task, only("password"), {"code"},
        [](AppState& state, const shell::Caller&, std::string code) -> Answer {
            return answer(diagnostics_unlock(state, code, crm_api_url(), std::chrono::steady_clock::now()));
        }));
    const Guard diagnostics = only("diagnostics");
    table.push_back(command<>("get_diagnostics", Runs::Task, diagnostics, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return get_diagnostics(state, molarix_data_dir());
                              }));
    table.push_back(command<>("open_main_devtools", Runs::MainThread, diagnostics, {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json(open_main_devtools()); }));
    table.push_back(command<>("open_log_folder", Runs::MainThread, diagnostics, {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  return answer(open_log_folder(molarix_data_dir()));
                              }));
    table.push_back(command<>("get_log_path", Runs::MainThread, diagnostics, {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  return Json((molarix_data_dir() / "logs").string());
                              }));
    table.push_back(command<>("generate_support_code", Runs::MainThread, diagnostics, {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  return generate_support_code(molarix_data_dir()).to_json();
                              }));
}

// Clearing at the next start: the data folder and the confirmation window.
void add_clearing_rows(std::vector<Command>& table) {
    table.push_back(command<>("open_cache_folder", Runs::MainThread, only("diagnostics"), {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  return answer(open_folder(molarix_data_dir()));
                              }));
    table.push_back(command<>("get_cache_path", Runs::MainThread, only("cache_confirm"), {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json(molarix_data_dir().string()); }));
    table.push_back(command<std::optional<bool>>(
        "confirm_clear_cache", Runs::MainThread, only("cache_confirm"), {"full"},
        [](AppState& state, const shell::Caller&, std::optional<bool> full) -> Answer {
            if (auto written = write_clear_marker(molarix_data_dir(), full.value_or(false)); !written)
                return std::unexpected(written.error());
            // The page may never see this answer: the restart ends it.
            restart_program(state);
            return Json(nullptr);
        }));
}

}  // namespace

void add_desktop_rows(std::vector<Command>& table) {
    add_updater_rows(table);
    add_diagnostics_rows(table);
    add_clearing_rows(table);
}

}  // namespace molarix
