#include "lib/rows.h"

#include "terminal/status.h"

namespace molarix {

void add_terminal_rows(std::vector<Command>& table) {
    // Status and password: what the Terminal tab shows, and a new admin password.
    {
        const Guard bridge = only("bridge");
        table.push_back(command<>("terminal_status", Runs::MainThread, bridge, {},
                                  [](AppState& state, const shell::Caller&) -> Answer {
                                      return terminal::status(state.terminal).to_json();
                                  }));
        table.push_back(command<std::string>("terminal_set_password", Runs::Task, bridge, {"password"},
                                             [](AppState& state, const shell::Caller&, std::string password) -> Answer {
                                                 return answer(terminal::set_password(state.terminal, password));
                                             }));
    }
}

}  // namespace molarix
