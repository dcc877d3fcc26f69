#include "lib/rows.h"

#include "platform/origin.h"
#include "xray/commands.h"
#include "xray/settings.h"

namespace molarix {

void add_xray_rows(std::vector<Command>& table) {
    // X-ray bridge: the bridge window's X-ray tab only.
    const Guard bridge = only("bridge");
    table.push_back(command<>("xray_settings_get", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return xray::load_settings(state.xray).to_json();
                              }));
    // A task: opening the key file may wait for the keychain. A key file that cannot be opened for
    // want of the keychain answers its failure, never "not paired".
    table.push_back(command<>("xray_paired", Runs::Task, bridge, {}, [](AppState& state, const shell::Caller&) -> Answer {
        if (auto usable = keychain_ready_for(xray::key_file(state.xray)); !usable) return std::unexpected(usable.error());
        return Json(xray::paired(state.xray));
    }));
    table.push_back(command<>("xray_status", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer { return xray::status(state.xray).to_json(); }));
    // A task: it waits its turn behind a switch-on under way, whose watcher walks the folder.
    table.push_back(command<>("xray_disable", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  auto settings = xray::disable(state.xray, dispatch_order());
                                  if (!settings) return std::unexpected(settings.error());
                                  return settings->to_json();
                              }));
    table.push_back(command<>("xray_retry_now", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  if (auto started = xray::retry_now(state.xray); !started)
                                      return std::unexpected(started.error());
                                  return Json(nullptr);
                              }));
    table.push_back(command<xray::XraySettings>(
        "xray_enable", Runs::Task, bridge, {"settings"},
        [](AppState& state, const shell::Caller&, xray::XraySettings wanted) -> Answer {
            auto settings = xray::enable(state.xray, crm_api_url(), wanted, dispatch_order());
            if (!settings) return std::unexpected(settings.error());
            return settings->to_json();
        }));
    table.push_back(command<>("xray_pick_folder", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  const auto folder = xray::pick_folder(state.xray);
                                  return folder ? Json(*folder) : Json(nullptr);
                              }));
    table.push_back(command<std::string, std::string>(
        "xray_pair", Runs::Task, bridge, {"code", "label"},
        [](AppState& state, const shell::Caller&, std::string code, std::string label) -> Answer {
            auto clinic_name = xray::pair(state.xray, crm_api_url(), code, label);
            if (!clinic_name) return std::unexpected(clinic_name.error());
            return Json{{"clinic_name", *clinic_name}};
        }));
}

}  // namespace molarix
