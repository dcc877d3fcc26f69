/*
 * Creates a terminal user, captures a fingerprint, stores it under a free slot, and deletes users
 * or their fingerprints again. Each step is a blocking request through Isapi whose failure becomes
 * a JobFailure code with a detail, while the two lookups pass the IsapiError on. Accepting a write
 * or a deletion does not mean it is finished, so both are followed by polling that waits through
 * the caller's `pause` and gives up after PROGRESS_ROUNDS. The functions keep no state between
 * calls; the employee number and the finger number tie the steps together.
 */
#include "terminal/jobs/enroll.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/json_bounded.h"
#include "platform/utf8.h"
#include "terminal/json_read.h"
#include "terminal/search_id.h"
#include "terminal/xml.h"

namespace molarix::terminal::enroll {
namespace {

using jobs::Code;

// Counted in UTF-8 bytes, not letters: 32 Latin letters fit, but only 16 Cyrillic ones.
constexpr std::size_t NAME_BYTES = 32;
constexpr std::uint64_t FINGER_SLOTS = 10;
// Upper bound on list requests, so a terminal that keeps announcing more entries cannot hold the
// loop forever.
constexpr int FINGER_LIST_REQUESTS = 10;
constexpr const char* JSON_TYPE = "application/json";

JobFailure fail(Code code, std::string detail = {}) { return JobFailure{code, std::move(detail), std::nullopt}; }

// A JSON string of two characters that reads "ok" in any letter case.
bool is_ok(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    const auto& s = it->get_ref<const std::string&>();
    // Setting bit 0x20 lowers an ASCII letter, so 'O' (0x4F) becomes 'o' (0x6F). The size test
    // comes first and keeps both indexes in range.
    return s.size() == 2 && (s[0] | 0x20) == 'o' && (s[1] | 0x20) == 'k';
}

// Either sign is enough. A missing statusCode is an empty optional and does not equal 1, so null
// or a non-object counts as not confirmed.
bool confirmed(const nlohmann::json& answer) { return num_at(answer, "statusCode") == 1u || is_ok(answer, "statusString"); }

nlohmann::json as_json(std::string_view text) { return json_bounded::parse(text); }

// Turns unparsable text into null, on which the readers here find no members, so callers need no
// separate branch for a broken reply.
nlohmann::json parsed_or_null(std::string_view text) {
    auto value = as_json(text);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

std::string string_or_empty(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts surrounding blanks, one leading plus and leading zeros: " +0042 " gives 42. Empty text,
// "-5", "12a" and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
    while (!s.empty() && utf8::is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && utf8::is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars does not accept a plus sign, so it is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Returns a view into the caller's characters, which must outlive it.
std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && utf8::is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && utf8::is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

void real_pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// An empty optional means the terminal answered without this user; a failed request is the error
// instead, so callers can tell "not there" from "not known".
std::expected<std::optional<TerminalUser>, IsapiError> find_user(Isapi& isapi, const std::string& employee_no) {
    const nlohmann::json body = {{"UserInfoSearchCond",
                                  {{"searchID", next_search_id()},
                                   {"searchResultPosition", 0},
                                   {"maxResults", 1},
                                   {"EmployeeNoList", nlohmann::json::array({{{"employeeNo", employee_no}}})}}}};
    auto answer = isapi.post_json("/ISAPI/AccessControl/UserInfo/Search?format=json", body);
    if (!answer) return std::unexpected(answer.error());
    // The number is compared again here, so a user the search returns under another number is not
    // taken for a match.
    for (auto& user : parse_users(*answer).users)
        if (user.employee_no == employee_no) return std::optional(std::move(user));
    return std::optional<TerminalUser>();
}

// Takes one more than the largest number in both lists: "7", "abc" and "12" give "13". Text that
// does not read as a 64-bit decimal is skipped, gaps are not reused, and leading zeros are not
// kept, so "0042" leads to "43".
std::string next_employee_no(const std::vector<std::string>& terminal_numbers, const std::vector<std::string>& used) {
    std::optional<std::uint64_t> largest;
    for (const auto* list : {&terminal_numbers, &used})
        for (const auto& text : *list)
            if (const auto n = decimal(text); n && (!largest || *n > *largest)) largest = n;
    if (!largest) return "1";
    // The successor of the largest 64-bit number does not fit in one; written out, it is still
    // the next number rather than a wrapped-around 0.
    if (*largest == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return std::to_string(*largest + 1);
}

// Success needs a confirming body as well as a 2xx. A failed request gives its error text as the
// detail, a refusal gives the terminal's subStatusCode, which may be empty.
Result<> create_user(Isapi& isapi, const std::string& employee_no, const std::string& name) {
    const nlohmann::json body = {
        {"UserInfo",
         {{"employeeNo", employee_no},
          {"name", name},
          {"userType", "normal"},
          {"Valid",
           {{"enable", true}, {"beginTime", "2000-01-01T00:00:00"}, {"endTime", "2037-12-31T23:59:59"}, {"timeType", "local"}}},
          {"doorRight", "1"},
          {"RightPlan", nlohmann::json::array({{{"doorNo", 1}, {"planTemplateNo", "1"}}})}}}};
    auto answer = isapi.post_json("/ISAPI/AccessControl/UserInfo/Record?format=json", body);
    if (!answer) return std::unexpected(fail(Code::UserCreateFailed, answer.error().text()));
    if (!confirmed(*answer)) return std::unexpected(fail(Code::UserCreateFailed, string_or_empty(*answer, "subStatusCode")));
    return {};
}

// Makes a name the terminal can store: drops control characters, trims, then cuts to NAME_BYTES.
// The result can be empty when nothing printable is left.
std::string terminal_name(std::string_view name) {
    // The value_or argument is evaluated even for a valid name, and its dereference relies on the
    // lossy form always decoding.
    const auto points = utf8::decode(name).value_or(*utf8::decode(utf8::lossy(name)));
    std::u32string kept;
    for (const char32_t c : points)
        if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) kept.push_back(c);
    std::u32string cut;
    std::size_t bytes = 0;
    // Trimming before the count keeps leading blanks from using up the byte limit.
    for (const char32_t c : trim(kept)) {
        bytes += utf8_length(c);
        // Stops before the character that would cross the limit, so none is split: after 31 bytes
        // a two-byte letter would make 33, and the name stays at 31.
        if (bytes > NAME_BYTES) break;
        cut.push_back(c);
    }
    // The cut can fall right after a blank between words, hence the second trim.
    return utf8::encode(trim(cut));
}

// Gathers the occupied finger numbers over several replies, each number once. A failed request
// discards what was gathered, so a partial list is not mistaken for the full one.
std::expected<std::vector<std::uint64_t>, IsapiError> used_finger_ids(Isapi& isapi, const std::string& employee_no) {
    // One searchID serves all the requests. They carry no position, so this is what marks them as
    // one continuing search.
    const std::string id = next_search_id();
    std::vector<std::uint64_t> in_use;
    for (int request = 0; request < FINGER_LIST_REQUESTS; ++request) {
        const nlohmann::json body = {{"FingerPrintCond", {{"searchID", id}, {"employeeNo", employee_no}, {"cardReaderNo", 1}}}};
        auto answer = isapi.post_json("/ISAPI/AccessControl/FingerPrintUpload?format=json", body);
        if (!answer) return std::unexpected(answer.error());
        const nlohmann::json info = answer->is_object() ? answer->value("FingerPrintInfo", nlohmann::json()) : nlohmann::json();
        bool added = false;
        if (info.is_object())
            if (const auto list = info.find("FingerPrintList"); list != info.end() && list->is_array())
                for (const auto& entry : *list)
                    if (const auto n = num_at(entry, "fingerPrintID");
                        n && std::find(in_use.begin(), in_use.end(), *n) == in_use.end()) {
                        in_use.push_back(*n);
                        added = true;
                    }
        // Another request follows only while the status is "ok" and the last reply brought a new
        // number. A terminal that repeats the same entries therefore ends the loop on the first
        // repeat.
        if (!added || !is_ok(info, "status")) break;
    }
    return in_use;
}

// With a known list the lowest free slot wins: 1, 2 and 4 in use give 3. A missing list is not an
// empty one: it falls back to the count, so 3 fingers give 4, which assumes slots were filled in
// order. No free slot gives nullopt.
std::optional<std::uint64_t> pick_finger_id(const std::optional<std::vector<std::uint64_t>>& in_use,
                                            std::uint64_t finger_count) {
    if (!in_use) {
        if (finger_count >= FINGER_SLOTS) return std::nullopt;
        return finger_count + 1;
    }
    for (std::uint64_t n = 1; n <= FINGER_SLOTS; ++n)
        if (std::find(in_use->begin(), in_use->end(), n) == in_use->end()) return n;
    return std::nullopt;
}

// Blocks while the person touches the reader, so the request is sent with the extended timeout. A
// 2xx is not enough for success: without non-blank fingerData it becomes CaptureFailed with
// whatever status word the reply holds.
Result<CapturedFinger> capture_finger(Isapi& isapi, std::uint64_t finger_no) {
    const std::string body =
        fmt::format("{}<fingerNo>{}</fingerNo></CaptureFingerPrintCond>", isapi_root("CaptureFingerPrintCond"), finger_no);
    auto answer = isapi.call_for("POST", "/ISAPI/AccessControl/CaptureFingerPrint",
                                 Body{"application/xml; charset=UTF-8", body}, true);
    if (!answer) {
        // No reply at all is what a reader nobody touched within the minute looks like.
        if (answer.error().kind == IsapiError::Kind::Unreachable) return std::unexpected(fail(Code::CaptureTimeout));
        return std::unexpected(fail(Code::CaptureFailed, answer.error().text()));
    }
    if (auto data = xml_tag(*answer, "fingerData")) {
        // The decoded text is a temporary that lives until the end of this statement, and encode
        // copies out of the trimmed view before then.
        const std::string trimmed = utf8::encode(trim(*utf8::decode(utf8::lossy(*data))));
        if (!trimmed.empty()) {
            const auto quality = xml_tag(*answer, "fingerPrintQuality");
            // Quality is optional: a missing or unreadable value leaves it empty and the capture
            // still succeeds.
            return CapturedFinger{trimmed, quality ? decimal(*quality) : std::nullopt};
        }
    }
    auto detail = xml_tag(*answer, "subStatusCode");
    if (!detail) detail = xml_tag(*answer, "statusString");
    return std::unexpected(fail(Code::CaptureFailed, detail.value_or("")));
}

// Reads both the reply to a write and the progress reply. The code of the first StatusList entry
// is looked at before totalStatus, so a reader error is not hidden by an overall "done".
FingerStatus parse_finger_status(const nlohmann::json& answer) {
    const bool has_status = answer.is_object() && answer.contains("FingerPrintStatus");
    // The membership test must come first, because operator[] on a const object has undefined
    // behaviour for a missing key.
    const nlohmann::json status = has_status ? answer["FingerPrintStatus"] : nlohmann::json();
    const bool total_done = num_at(status, "totalStatus") == 1u;
    const auto failed = [](Code code, std::string detail) {
        return FingerStatus{FingerStatus::Kind::Failed, fail(code, std::move(detail))};
    };
    if (status.is_object())
        if (const auto list = status.find("StatusList"); list != status.end() && list->is_array() && !list->empty())
            if (const auto c = num_at(list->front(), "cardReaderRecvStatus")) {
                std::string message = string_or_empty(list->front(), "errorMsg");
                switch (*c) {
                    case 1: return {FingerStatus::Kind::Done, {}};
                    case 3: return failed(Code::CaptureFailed, message);
                    case 4: return failed(Code::MemoryFull, message);
                    case 5: return failed(Code::FingerDuplicate, message);
                    case 11: return failed(Code::UserCreateFailed, message);
                    default:
                        // Code 0 without totalStatus 1 leaves the switch and ends as Working
                        // below. Code 0 with totalStatus 1 is a failure, "код 0", as is any code
                        // not listed above.
                        if (*c != 0 || total_done)
                            return failed(Code::WriteFailed,
                                          fmt::format("код {}{}", *c, message.empty() ? "" : ", " + message));
                }
            }
    if (total_done) return {FingerStatus::Kind::Done, {}};
    if (has_status) return {FingerStatus::Kind::Working, {}};
    // Without a FingerPrintStatus a plain confirmation means done. Anything else, including null
    // from an unparsable reply, counts as still working and leads to polling.
    return {confirmed(answer) ? FingerStatus::Kind::Done : FingerStatus::Kind::Working, {}};
}

// Pauses before each request, the first included. An unreadable reply just uses up a round, while
// a failed request ends the wait at once.
Result<> write_progress(Isapi& isapi, const Pause& pause) {
    for (int round = 0; round < PROGRESS_ROUNDS; ++round) {
        pause(PROGRESS_WAIT);
        auto answer = isapi.call_for("GET", "/ISAPI/AccessControl/FingerPrintProgress?format=json");
        if (!answer) return std::unexpected(fail(Code::WriteFailed, answer.error().text()));
        const auto status = parse_finger_status(parsed_or_null(*answer));
        if (status.kind == FingerStatus::Kind::Done) return {};
        if (status.kind == FingerStatus::Kind::Failed) return std::unexpected(status.failure);
    }
    return std::unexpected(fail(Code::WriteFailed, "терминал не закончил запись"));
}

// The reply to the write may already settle the outcome; polling starts only when it reads as
// still working.
Result<> write_finger(Isapi& isapi, const std::string& employee_no, std::uint64_t finger_no, const std::string& data,
                      const Pause& pause) {
    const nlohmann::json body = {{"FingerPrintCfg",
                                  {{"employeeNo", employee_no},
                                   {"enableCardReader", nlohmann::json::array({1})},
                                   {"fingerPrintID", finger_no},
                                   {"fingerType", "normalFP"},
                                   {"fingerData", data}}}};
    auto answer = isapi.call_for("PUT", "/ISAPI/AccessControl/FingerPrint/SetUp?format=json", Body{JSON_TYPE, body.dump()});
    if (answer) {
        const auto status = parse_finger_status(parsed_or_null(*answer));
        if (status.kind == FingerStatus::Kind::Done) return {};
        if (status.kind == FingerStatus::Kind::Failed) return std::unexpected(status.failure);
        return write_progress(isapi, pause);
    }
    // Only a Status error leads to the second form, since there the terminal did answer and turned
    // this request down. Silence, a refused password or a changed key is reported as it is.
    if (answer.error().kind != IsapiError::Kind::Status)
        return std::unexpected(fail(Code::WriteFailed, answer.error().text()));
    // Older firmware knows only the download form of the same request.
    auto fallback = isapi.post_json("/ISAPI/AccessControl/FingerPrintDownload?format=json", body);
    if (!fallback) return std::unexpected(fail(Code::WriteFailed, fallback.error().text()));
    // This reply confirms only that the data was taken; whether the finger was stored comes from
    // the polling below.
    if (!confirmed(*fallback)) return std::unexpected(fail(Code::WriteFailed, "терминал не принял отпечаток"));
    return write_progress(isapi, pause);
}

Result<> delete_fingers(Isapi& isapi, const std::string& employee_no, const Pause& pause) {
    return delete_and_wait(isapi, "/ISAPI/AccessControl/FingerPrint/Delete?format=json",
                           {{"FingerPrintDelete", {{"mode", "byEmployeeNo"}, {"EmployeeNoDetail", {{"employeeNo", employee_no}}}}}},
                           "/ISAPI/AccessControl/FingerPrint/DeleteProcess?format=json", pause);
}

Result<> delete_user(Isapi& isapi, const std::string& employee_no, const Pause& pause) {
    return delete_and_wait(
        isapi, "/ISAPI/AccessControl/UserInfoDetail/Delete?format=json",
        {{"UserInfoDetail", {{"mode", "byEmployeeNo"}, {"EmployeeNoList", nlohmann::json::array({{{"employeeNo", employee_no}}})}}}},
        "/ISAPI/AccessControl/UserInfoDetail/DeleteProcess?format=json", pause);
}

// Shared by both deletions: sends the request, requires its confirmation, then polls
// `progress_path` until a final word arrives.
Result<> delete_and_wait(Isapi& isapi, std::string_view path, const nlohmann::json& body, std::string_view progress_path,
                         const Pause& pause) {
    auto answer = isapi.call_for("PUT", path, Body{JSON_TYPE, body.dump()});
    if (!answer) {
        const auto& error = answer.error();
        // Only the first request separates a refused password and an unreachable terminal from a
        // refused deletion. Once the deletion is accepted, every failure is DeleteFailed.
        const Code code = error.kind == IsapiError::Kind::Auth     ? Code::TerminalAuth
                          : error.kind == IsapiError::Kind::Status ? Code::DeleteFailed
                                                                   : Code::TerminalUnreachable;
        return std::unexpected(fail(code, error.text()));
    }
    if (!confirmed(parsed_or_null(*answer))) return std::unexpected(fail(Code::DeleteFailed, "терминал не подтвердил удаление"));
    for (int round = 0; round < PROGRESS_ROUNDS; ++round) {
        pause(PROGRESS_WAIT);
        auto progress = isapi.call_for("GET", progress_path);
        if (!progress) return std::unexpected(fail(Code::DeleteFailed, progress.error().text()));
        const auto state = parsed_or_null(*progress);
        // A reply that is not a JSON object costs one round and does not end the wait.
        if (!state.is_object()) continue;
        // The member holding the state is not looked up by name, so the same loop serves both
        // progress paths. The first object with a text `status` decides the round.
        for (const auto& [key, member] : state.items()) {
            if (!member.is_object() || !member.contains("status") || !member["status"].is_string()) continue;
            const auto& word = member["status"].get_ref<const std::string&>();
            if (word == "success") return {};
            if (word == "failed") return std::unexpected(fail(Code::DeleteFailed));
            // Any other word means the deletion is still running, so the remaining members are
            // skipped and the next round asks again.
            break;
        }
    }
    return std::unexpected(fail(Code::DeleteFailed, "терминал не закончил удаление"));
}

}  // namespace molarix::terminal::enroll
