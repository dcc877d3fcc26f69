#include "terminal/users.h"

#include <limits>

#include "terminal/journal.h"
#include "terminal/json_read.h"
#include "terminal/search_id.h"

namespace molarix::terminal {
namespace {

constexpr std::string_view USER_SEARCH_PATH = "/ISAPI/AccessControl/UserInfo/Search?format=json";
constexpr int PAGE_SIZE = 30;

}  // namespace

nlohmann::json to_json(const TerminalUser& user) {
    return {{"employeeNo", user.employee_no}, {"name", user.name}, {"numOfFP", user.fingers}};
}

UsersPage parse_users(const nlohmann::json& answer) {
    UsersPage page;
    if (!answer.is_object()) return page;
    const auto found = answer.find("UserInfoSearch");
    if (found == answer.end() || !found->is_object()) return page;
    const auto& search = *found;
    if (const auto list = search.find("UserInfo"); list != search.end() && list->is_array()) {
        for (const auto& item : *list) {
            auto employee_no = text_at(item, "employeeNo");
            if (!employee_no) continue;
            page.users.push_back({std::move(*employee_no), text_at(item, "name").value_or(""),
                                  num_at(item, "numOfFP").value_or(0)});
        }
    }
    page.matches = num_at(search, "numOfMatches").value_or(0);
    const auto status = search.find("responseStatusStrg");
    page.more = status != search.end() && status->is_string() && status->get<std::string>() == "MORE";
    return page;
}

std::expected<std::vector<TerminalUser>, IsapiError> read_users(Isapi& isapi) {
    const std::string id = next_search_id();
    std::vector<TerminalUser> users;
    std::size_t bytes = 0;
    std::uint64_t position = 0;
    for (int pages = 0; pages < USER_PAGES_LIMIT; ++pages) {
        const nlohmann::json body = {
            {"UserInfoSearchCond", {{"searchID", id}, {"searchResultPosition", position}, {"maxResults", PAGE_SIZE}}}};
        const auto answer = isapi.post_json(USER_SEARCH_PATH, body);
        if (!answer) return std::unexpected(answer.error());
        auto page = parse_users(*answer);
        for (const auto& user : page.users) bytes += user.employee_no.size() + user.name.size();
        if (users.size() + page.users.size() > USERS_LIMIT || bytes > USERS_BYTES_LIMIT)
            return std::unexpected(IsapiError::too_large(TOO_MANY_USERS_TEXT));
        users.insert(users.end(), std::make_move_iterator(page.users.begin()), std::make_move_iterator(page.users.end()));
        if (page.matches == 0 || !page.more) break;
        const auto max = std::numeric_limits<std::uint64_t>::max();
        if (page.matches > max - position) break;  // a position past the largest one reads nothing new
        position += page.matches;
    }
    return users;
}

std::expected<void, ServerError> send_users(const TerminalState& state, const std::vector<TerminalUser>& users) {
    auto list = nlohmann::json::array();
    for (const auto& user : users) list.push_back(to_json(user));
    const auto answer = server(state, "attendance_terminal_users_sync", {{"users", list}});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::optional<std::size_t> sync_users(TerminalState& state, Isapi& isapi) {
    const auto users = read_users(isapi);
    if (!users) {
        if (users.error().kind == IsapiError::Kind::TooLarge) record(state, "error", users.error().text());
        return std::nullopt;
    }
    if (!send_users(state, *users)) return std::nullopt;
    return users->size();
}

}  // namespace molarix::terminal
