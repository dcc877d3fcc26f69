#include "lib/rows.h"

#include "lib/clearing.h"

namespace molarix {

void add_desktop_rows(std::vector<Command>& table) {
    // Clearing at the next start: the data folder and the confirmation window.
    table.push_back(command<>("open_cache_folder", Runs::MainThread, only("diagnostics"), {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  (void)shell::open_with_default(molarix_data_dir().string());
                                  return Json(nullptr);
                              }));
    table.push_back(command<>("get_cache_path", Runs::MainThread, only("cache_confirm"), {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json(molarix_data_dir().string()); }));
    table.push_back(command<std::optional<bool>>(
        "confirm_clear_cache", Runs::MainThread, only("cache_confirm"), {"full"},
        [](AppState&, const shell::Caller&, std::optional<bool> full) -> Answer {
            if (auto written = write_clear_marker(molarix_data_dir(), full.value_or(false)); !written)
                return std::unexpected(written.error());
            // The page may never see this answer: the restart ends it.
            shell::restart();
            return Json(nullptr);
        }));
}

}  // namespace molarix
