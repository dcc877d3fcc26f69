#include "lib/rows.h"

#include "credentials/logins.h"
#include "credentials/sign_in.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/origin.h"

namespace molarix {

void add_login_rows(std::vector<Command>& table) {
    // Saved logins: the CRM page in the main window only. Every one is a task: the keychain may
    // sit behind its unlock prompt or not answer at all, and no window may wait for it.
    const Guard crm_page = [](const shell::Caller& caller) { return credentials::guard(caller, crm_origin()); };
    table.push_back(command<>("saved_logins", Runs::Task, crm_page, {},
                              [](AppState&, const shell::Caller&) -> Answer { return answer(credentials::saved_logins()); }));
    table.push_back(command<std::string, std::string>(
        "save_login", Runs::Task, crm_page, {"login", "password"},
        [](AppState&, const shell::Caller&, std::string login, std::string password) -> Answer {
            credentials::Secret wiped(std::move(password));
            return answer(credentials::save_login(login, wiped.text));
        }));
    table.push_back(command<std::string>("forget_login", Runs::Task, crm_page, {"login"},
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
}

}  // namespace molarix
