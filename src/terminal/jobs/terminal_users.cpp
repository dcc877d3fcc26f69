/*
 * Reads the people stored on the terminal page by page. read_users asks for pages under one search
 * ID, parse_users turns each answer into records plus the paging facts, and those decide whether
 * another page is requested.
 */
#include "terminal/jobs/terminal_users.h"

#include <atomic>

#include <fmt/format.h>

#include "terminal/json_read.h"

namespace molarix::terminal::jobs {
namespace {

std::atomic<std::uint64_t> SEARCH_COUNTER{0};

// Bounds the loop if the terminal keeps answering "MORE": 400 pages of 30 allow 12000 people.
constexpr int USER_PAGES = 400;
constexpr int USERS_PER_PAGE = 30;

}  // namespace

// The atomic step gives concurrent callers different IDs; the first one is "molarix0".
std::string next_search_id() { return fmt::format("molarix{}", SEARCH_COUNTER.fetch_add(1)); }

// Tolerates a malformed answer: without a usable UserInfoSearch object the page is empty with more
// false, which ends the paging.
UsersPage parse_users(const nlohmann::json& answer) {
    UsersPage page;
    if (!answer.is_object()) return page;
    const auto search = answer.find("UserInfoSearch");
    if (search == answer.end() || !search->is_object()) return page;
    if (const auto list = search->find("UserInfo"); list != search->end() && list->is_array()) {
        for (const auto& record : *list) {
            auto employee_no = text_at(record, "employeeNo");
            // A record without an employee number cannot be addressed later, so it is skipped.
            if (!employee_no) continue;
            page.users.push_back({std::move(*employee_no), text_at(record, "name").value_or(""),
                                  num_at(record, "numOfFP").value_or(0)});
        }
    }
    page.matches = num_at(*search, "numOfMatches").value_or(0);
    const auto status = search->find("responseStatusStrg");
    page.more = status != search->end() && status->is_string() && status->get_ref<const std::string&>() == "MORE";
    return page;
}

std::expected<std::vector<TerminalUser>, IsapiError> read_users(Isapi& isapi) {
    const std::string id = next_search_id();
    std::vector<TerminalUser> users;
    std::uint64_t position = 0;
    for (int page_no = 0; page_no < USER_PAGES; ++page_no) {
        const nlohmann::json body = {{"UserInfoSearchCond",
                                      {{"searchID", id}, {"searchResultPosition", position}, {"maxResults", USERS_PER_PAGE}}}};
        auto answer = isapi.post_json("/ISAPI/AccessControl/UserInfo/Search?format=json", body);
        // An error on a later page discards the people read so far, so callers never take a
        // partial list for the full one.
        if (!answer) return std::unexpected(answer.error());
        auto page = parse_users(*answer);
        users.insert(users.end(), page.users.begin(), page.users.end());
        if (page.matches == 0 || !page.more) break;
        // Advances by the terminal's own count, not by the records kept: 30 matches with one
        // skipped still move from 0 to 30. A count of 0 would request the same page again, hence
        // the stop above.
        position += page.matches;
    }
    return users;
}

}  // namespace molarix::terminal::jobs
