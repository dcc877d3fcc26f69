#include "lib/commands.h"

#include <algorithm>

#include "lib/acl.h"
#include "credentials/logins.h"
#include "credentials/sign_in.h"
#include "files/downloads.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/origin.h"
#include "platform/tasks.h"
#include "xray/commands.h"

namespace molarix {

std::optional<std::string> caller_guard(const shell::Caller& caller, std::string_view label) {
    if (caller.label == label) return std::nullopt;
    return fmt::format("Forbidden caller '{}'", caller.label);
}

Guard only(std::string_view label) {
    return [label = std::string(label)](const shell::Caller& caller) { return caller_guard(caller, label); };
}

namespace {

std::vector<Command> make_table() {
    std::vector<Command> table;

    // Saved logins: the CRM page in the main window only.
    const Guard crm_page = [](const shell::Caller& caller) { return credentials::guard(caller, crm_origin()); };
    table.push_back(command<>("saved_logins", Runs::MainThread, crm_page, {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json(credentials::saved_logins()); }));
    table.push_back(command<std::string, std::string>(
        "save_login", Runs::MainThread, crm_page, {"login", "password"},
        [](AppState&, const shell::Caller&, std::string login, std::string password) -> Answer {
            credentials::Secret wiped(std::move(password));
            return answer(credentials::save_login(login, wiped.text));
        }));
    table.push_back(command<std::string>("forget_login", Runs::MainThread, crm_page, {"login"},
                                         [](AppState&, const shell::Caller&, std::string login) -> Answer {
                                             return answer(credentials::forget_login(login));
                                         }));
    table.push_back(command<std::string>(
        "saved_login_sign_in", Runs::Task, crm_page, {"login"},
        [](AppState&, const shell::Caller& caller, std::string login) -> Answer {
            const auto cleaned = credentials::clean_login(login);
            if (!cleaned) return std::unexpected(cleaned.error());
            // The guard has just found the page's origin equal to the CRM origin.
            const auto origin = http::origin_of(caller.url);
            if (!origin) return std::unexpected("Forbidden caller");
            try {
                auto reply = credentials::sign_in(*origin, *cleaned);
                if (!reply) return std::unexpected(reply.error());
                return *reply ? Json(**reply) : Json(nullptr);
            } catch (const std::exception& e) {
                log::warn("saved_login_sign_in failed: {}", e.what());
                return std::unexpected("network");
            }
        }));

    // Downloads: the main window, whatever page it shows.
    const Guard main_window = files::guard;
    table.push_back(command<std::string, std::string>(
        "save_download", Runs::Task, main_window, {"name", "data"},
        [](AppState&, const shell::Caller& caller, std::string name, std::string data) -> Answer {
            auto saved = files::save_download(caller.label, name, std::move(data));
            if (!saved) return std::unexpected(saved.error());
            return *saved ? Json(**saved) : Json(nullptr);
        }));
    table.push_back(command<std::string>("open_saved_file", Runs::MainThread, main_window, {"path"},
                                         [](AppState&, const shell::Caller&, std::string path) -> Answer {
                                             return answer(files::open_saved_file(path));
                                         }));
    table.push_back(command<std::string>("reveal_saved_file", Runs::MainThread, main_window, {"path"},
                                         [](AppState&, const shell::Caller&, std::string path) -> Answer {
                                             return answer(files::reveal_saved_file(path));
                                         }));

    // X-ray bridge: the bridge window's X-ray tab only.
    const Guard bridge = only("bridge");
    table.push_back(command<>("xray_settings_get", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  return xray::load_settings(state.xray).to_json();
                              }));
    table.push_back(command<>("xray_paired", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer { return Json(xray::paired(state.xray)); }));
    table.push_back(command<>("xray_status", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer { return xray::status(state.xray).to_json(); }));
    table.push_back(command<>("xray_disable", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  auto settings = xray::disable(state.xray);
                                  if (!settings) return std::unexpected(settings.error());
                                  return settings->to_json();
                              }));
    table.push_back(command<>("xray_retry_now", Runs::MainThread, bridge, {},
                              [](AppState& state, const shell::Caller&) -> Answer {
                                  xray::retry_now(state.xray);
                                  return Json(nullptr);
                              }));
    table.push_back(command<xray::XraySettings>(
        "xray_enable", Runs::Task, bridge, {"settings"},
        [](AppState& state, const shell::Caller&, xray::XraySettings wanted) -> Answer {
            auto settings = xray::enable(state.xray, crm_api_url(), wanted);
            if (!settings) return std::unexpected(settings.error());
            return settings->to_json();
        }));
    table.push_back(command<>("xray_pick_folder", Runs::Task, bridge, {},
                              [](AppState&, const shell::Caller&) -> Answer {
                                  const auto folder = xray::pick_folder();
                                  return folder ? Json(*folder) : Json(nullptr);
                              }));
    table.push_back(command<std::string, std::string>(
        "xray_pair", Runs::Task, bridge, {"code", "label"},
        [](AppState& state, const shell::Caller&, std::string code, std::string label) -> Answer {
            auto clinic_name = xray::pair(state.xray, crm_api_url(), code, label);
            if (!clinic_name) return std::unexpected(clinic_name.error());
            return Json{{"clinic_name", *clinic_name}};
        }));
#ifdef MOLARIX_TEST_HOOKS
    // Test builds only: a trivial command on each path, for the end-to-end tests and benchmarks.
    auto any = [](const shell::Caller&) -> std::optional<std::string> { return std::nullopt; };
    table.push_back(command<Args>("test_echo", Runs::MainThread, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    table.push_back(command<Args>("test_echo_task", Runs::Task, any, {"value"},
                                  [](AppState&, const shell::Caller&, Args v) -> Answer { return Json(v); }));
    table.push_back(command<std::string, Args>(
        "test_emit", Runs::MainThread, any, {"event", "payload"},
        [](AppState&, const shell::Caller& caller, std::string event, Args payload) -> Answer {
            shell::emit_to(caller.label, event, Json(payload));
            return Json(nullptr);
        }));
    table.push_back(command<>("test_bridge_only", Runs::MainThread, only("bridge"), {},
                              [](AppState&, const shell::Caller&) -> Answer { return Json("bridge"); }));
#endif
    return table;
}

}  // namespace

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = make_table();
    return table;
}

bool invoke_handler(AppState& state, shell::Invocation& invocation) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, invocation.command, &Command::name);
    if (it == table.end()) return false;
    const Command& cmd = *it;
    if (!allowed(state.context.permissions, state.crm_origin, invocation.caller, cmd.name)) {
        invocation.reply(std::unexpected(fmt::format("Command {} not allowed by ACL", cmd.name)));
        return true;
    }
    if (cmd.runs == Runs::MainThread) {
        invocation.reply(cmd.call(state, invocation.caller, invocation.args));
        return true;
    }
    tasks::spawn([&state, &cmd, caller = invocation.caller, args = invocation.args, reply = invocation.reply] {
        Answer result = std::unexpected(std::string("command failed"));
        try {
            result = cmd.call(state, caller, args);
        } catch (const std::exception& e) {
            log::error("command {} failed: {}", cmd.name, e.what());
        }
        reply(std::move(result));
    });
    return true;
}

}  // namespace molarix
