/*
 * Adds the terminal bridge's commands to the shared command table. Each row joins a command name
 * to where it runs, the guard that admits callers, the names of its arguments and a lambda that
 * does the work. The lambdas keep nothing themselves: they pass state.terminal to the terminal
 * module, then turn its result into JSON or hand its error back as the command's failure.
 */
#include "lib/rows.h"

#include "terminal/buttons.h"
#include "terminal/clock.h"
#include "terminal/cycle.h"
#include "terminal/discovery.h"
#include "terminal/pairing.h"
#include "terminal/push.h"
#include "terminal/settings.h"
#include "terminal/status.h"

namespace molarix {

void add_terminal_rows(std::vector<Command>& table) {
    // Terminal bridge: the bridge window's Terminal tab only.
    const Guard bridge = only("bridge");

    // Pairing, the background cycle and the corrections the user confirms.
    table.push_back(command<std::string, std::string, std::string>(
        "terminal_pair", Runs::Task, bridge, {"code", "ip", "password"},
        [](AppState& state, const shell::Caller&, std::string code, std::string ip, std::string password) -> Answer {
            // The argument names in the row, the template types and the lambda's parameters follow
            // one order: code, ip, password. All three are strings, so the compiler would not
            // notice two of them swapped.
            auto outcome = terminal::pair_terminal(state.terminal, code, ip, password);
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            return terminal::to_json(*outcome);
        }));
    table.push_back(command<>("terminal_fix_clock", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  auto check = terminal::fix_clock(state.terminal);
                                  // The check is local and not read again on this path, so its
                                  // error text can be moved out.
                                  if (!check) return std::unexpected(std::move(check.error()));
                                  return terminal::to_json(*check);
                              }));
    table.push_back(command<>("terminal_apply_buttons", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  auto check = terminal::apply_buttons_command(state.terminal);
                                  if (!check) return std::unexpected(std::move(check.error()));
                                  return terminal::to_json(*check);
                              }));
    table.push_back(command<>("terminal_apply_push", Runs::Task, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return answer(terminal::apply_push_command(state.terminal));
                              }));
    // The answer is null whatever the kick leads to, so the caller learns that a cycle was asked
    // for and not how it went.
    table.push_back(command<>("terminal_sync_now", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  terminal::kick(state.terminal);
                                  return Json(nullptr);
                              }));

    // A search takes no lock: it runs while a cycle or a job talks to the terminal.
    table.push_back(command<>("terminal_discover", Runs::Task, bridge, {}, [](AppState& state, const shell::Caller&) -> Answer {
        // The address in the saved settings is read afresh for each search and serves as the hint
        // for where to look.
        const auto hint = terminal::lan_address(terminal::load_settings(state.terminal).ip);
        // Starting from an explicit array makes a search that finds nothing answer [] and not
        // null.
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
                                             // Success carries no value here, so the answer helper
                                             // turns the bare result into the command's reply.
                                             return answer(terminal::set_password(state.terminal, password));
                                         }));
}

}  // namespace molarix
