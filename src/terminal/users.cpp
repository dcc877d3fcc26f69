/*
 * Reads the people enrolled on the terminal page by page and sends them to the CRM server as one
 * list. Each reply is counted as raw text, then parsed, then turned into a page whose match count
 * moves the search position for the next request. Nothing is sent until the whole listing has been
 * read, so a failure on a later page discards the earlier ones. The limits on records and bytes
 * run across all pages of a listing, not per page.
 */
#include "terminal/users.h"

#include <limits>

#include "platform/json_bounded.h"
#include "terminal/journal.h"
#include "terminal/json_read.h"
#include "terminal/search_id.h"

namespace molarix::terminal {
namespace {

constexpr std::string_view USER_SEARCH_PATH = "/ISAPI/AccessControl/UserInfo/Search?format=json";
constexpr int PAGE_SIZE = 30;

// Counts the records of a user search answer without building them: the elements two levels
// inside the answer's object (UserInfoSearch.UserInfo), past which it stops. A terminal that
// ignores maxResults sends hundreds of thousands of records in one reply; as a parsed tree they
// would take some 200 MiB.
class RecordCount : public nlohmann::json_sax<nlohmann::json> {
public:
    // `room` is how many records may still be accepted; with 0 the first record already puts the
    // count over.
    explicit RecordCount(std::size_t room) : room_(room) {}
    bool over() const { return records_ > room_; }

    bool null() override { return element(); }
    bool boolean(bool) override { return element(); }
    bool number_integer(number_integer_t) override { return element(); }
    bool number_unsigned(number_unsigned_t) override { return element(); }
    bool number_float(number_float_t, const string_t&) override { return element(); }
    bool string(string_t&) override { return element(); }
    bool binary(binary_t&) override { return element(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // depth_ is the number of containers open around the element. In
    // {"UserInfoSearch":{"UserInfo":[{...}]}} the root opens at 0, the search object at 1, the
    // array at 2, and each record at 3, where it is counted; a record's own fields sit at 4 and
    // are not. With room for 30, the 31st record returns false, which stops the parser. Keys are
    // not looked at, so the elements of other containers at that level count too.
    bool element() { return depth_ != 3 || ++records_ <= room_; }
    bool open() {
        // Counted before depth_ grows, so that a record is judged at its parent's level and not at
        // its own.
        const bool go_on = element();
        ++depth_;
        return go_on;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t room_;
    std::size_t depth_ = 0;
    std::size_t records_ = 0;
};

bool more_records_than(const std::string& text, std::size_t room) {
    RecordCount count(room);
    try {
        // The result is not needed: a stop at the limit and a syntax error both end the parse, and
        // only over() tells them apart.
        nlohmann::json::sax_parse(text, &count);
    } catch (const nlohmann::json::exception&) {  // the parse that follows refuses the text
    }
    return count.over();
}

}  // namespace

nlohmann::json to_json(const TerminalUser& user) {
    return {{"employeeNo", user.employee_no}, {"name", user.name}, {"numOfFP", user.fingers}};
}

UsersPage parse_users(const nlohmann::json& answer) {
    UsersPage page;
    // An answer of another shape gives an empty page with no matches, which read_users takes as
    // the end of the listing.
    if (!answer.is_object()) return page;
    const auto found = answer.find("UserInfoSearch");
    if (found == answer.end() || !found->is_object()) return page;
    const auto& search = *found;
    if (const auto list = search.find("UserInfo"); list != search.end() && list->is_array()) {
        for (const auto& item : *list) {
            auto employee_no = text_at(item, "employeeNo");
            // A record without a readable employeeNo is skipped alone; a missing name or
            // fingerprint count only takes its default.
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
        // Read as text first: its records are counted before any of them is built.
        auto reply = isapi.call_for("POST", USER_SEARCH_PATH, json_body(body));
        if (!reply) return std::unexpected(std::move(reply.error()));
        // The room shrinks as pages arrive: with 19,990 users held, an 11th record in this reply
        // ends the listing. No page adds more users than were counted here, so the subtraction
        // cannot go below zero.
        if (more_records_than(*reply, USERS_LIMIT - users.size())) return std::unexpected(IsapiError::too_large(TOO_MANY_USERS_TEXT));
        const auto answer = json_bounded::parse(*reply);
        if (answer.is_discarded()) return std::unexpected(IsapiError::status(200, std::move(*reply)));
        auto page = parse_users(answer);
        for (const auto& user : page.users) bytes += user.employee_no.size() + user.name.size();
        if (bytes > USERS_BYTES_LIMIT) return std::unexpected(IsapiError::too_large(TOO_MANY_USERS_TEXT));
        users.insert(users.end(), std::make_move_iterator(page.users.begin()), std::make_move_iterator(page.users.end()));
        if (page.matches == 0 || !page.more) break;
        const auto max = std::numeric_limits<std::uint64_t>::max();
        if (page.matches > max - position) break;  // a position past the largest one reads nothing new
        // Moves by the terminal's own count, not by the users kept: if 30 matches yield 28 users
        // because two had no number, the next page still starts 30 further on.
        position += page.matches;
    }
    return users;
}

std::expected<void, ServerError> send_users(const TerminalState& state, const std::vector<TerminalUser>& users) {
    // Made an array explicitly, so that an empty listing goes out as [] and not as null.
    auto list = nlohmann::json::array();
    for (const auto& user : users) list.push_back(to_json(user));
    const auto answer = server(state, "attendance_terminal_users_sync", {{"users", list}});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::optional<std::size_t> sync_users(TerminalState& state, Isapi& isapi) {
    const auto users = read_users(isapi);
    if (!users) {
        // Only the exceeded limit is journalled here; other read failures and a failed send just
        // return nothing. An empty listing that was sent returns 0, which is not the same as
        // nothing.
        if (users.error().kind == IsapiError::Kind::TooLarge) record(state, "error", users.error().text());
        return std::nullopt;
    }
    if (!send_users(state, *users)) return std::nullopt;
    return users->size();
}

}  // namespace molarix::terminal
