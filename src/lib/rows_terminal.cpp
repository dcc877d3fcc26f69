#include "lib/rows.h"

#include "terminal/discovery.h"
#include "terminal/settings.h"
#include "terminal/status.h"

namespace molarix {

void add_terminal_rows(std::vector<Command>& table) {
    // Terminal bridge: the bridge window's Terminal tab only.
    const Guard bridge = only("bridge");
    // A search takes no lock: it runs while a cycle or a job talks to the terminal.
    table.push_back(command<>("terminal_discover", Runs::Task, bridge, {}, [](AppState& state, const shell::Caller&) -> Answer {
        const auto hint = terminal::lan_address(terminal::load_settings(state.terminal).ip);
        Json found = Json::array();
        for (const auto& device : terminal::discover(hint)) found.push_back(terminal::to_json(device));
        return found;
    }));

    // Status and password: what the Terminal tab shows, and a new admin password.
    table.push_back(command<>("terminal_status", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return terminal::status(state.terminal).to_json();
                              }));
    table.push_back(command<std::string>("terminal_set_password", Runs::Task, bridge, {"password"},
                                         [](AppState& state, const shell::Caller&, std::string password) -> Answer {
                                             return answer(terminal::set_password(state.terminal, password));
                                         }));
}

}  // namespace molarix
