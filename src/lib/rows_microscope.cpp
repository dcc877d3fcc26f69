#include "lib/rows.h"

#include "microscope/media.h"
#include "microscope/settings.h"
#include "microscope/stream.h"

namespace molarix {

void add_microscope_rows(std::vector<Command>& table) {
    // Microscope station: the bridge window's Microscope tab only.
    const Guard bridge = only("bridge");
    table.push_back(command<>("microscope_settings_get", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return microscope::load_settings(state.stream).to_json();
                              }));
    table.push_back(command<microscope::MicroscopeSettings>(
        "microscope_settings_save", Runs::MainThread, bridge, {"settings"},
        [](AppState& state, const shell::Caller&, microscope::MicroscopeSettings settings) -> Answer {
            return answer(microscope::save_settings(state.stream, settings));
        }));
    // The stream key's two commands are tasks: sealing and opening may wait for the keychain. A key
    // that cannot be opened for want of the keychain answers its failure, never "no key".
    table.push_back(command<std::string>("microscope_key_save", Runs::Task, bridge, {"key"},
                                         [](AppState& state, const shell::Caller&, std::string key) -> Answer {
                                             return answer(microscope::save_key(state.stream, key));
                                         }));
    table.push_back(command<>("microscope_key_status", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  if (auto usable = keychain_ready_for(microscope::key_file(state.stream)); !usable)
                                      return std::unexpected(usable.error());
                                  return Json(microscope::load_key(state.stream).has_value());
                              }));
    table.push_back(command<microscope::StreamOptions>(
        "microscope_stream_start", Runs::Task, bridge, {"options"},
        // On the pool: the caption plate is decoded and written here, and the keychain read.
        [](AppState& state, const shell::Caller&, microscope::StreamOptions options) -> Answer {
            auto started = microscope::start_stream(state.stream, options);
            if (!started) return std::unexpected(started.error());
            return started->to_json();
        }));
    table.push_back(command<>("microscope_stream_stop", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  microscope::stop_stream(state.stream);
                                  return Json(nullptr);
                              }));
    table.push_back(command<>("microscope_stream_running", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return Json(state.stream.is_running());
                              }));
    table.push_back(command<std::string>("microscope_snap", Runs::Task, bridge, {"source"},
                                         [](AppState& state, const shell::Caller&, std::string source) -> Answer {
                                             return answer(microscope::snap(state.stream, source));
                                         }));
    table.push_back(command<std::string>("microscope_net_status", Runs::Task, bridge, {"source"},
                                         [](AppState& state, const shell::Caller&, std::string source) -> Answer {
                                             return microscope::net_status(state.stream, source).to_json();
                                         }));
    table.push_back(command<>("microscope_today", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  auto counts = microscope::today(state.stream);
                                  if (!counts) return std::unexpected(counts.error());
                                  return counts->to_json();
                              }));
    table.push_back(command<>("microscope_open_folder", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return answer(microscope::open_folder(state.stream));
                              }));
    table.push_back(command<>("microscope_open_studio", Runs::MainThread, bridge, {},
                              [](AppState&, const shell::Caller&) -> Answer { return answer(microscope::open_studio()); }));
}

}  // namespace molarix
