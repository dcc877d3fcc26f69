/*
 * Reads the terminal's attendance mode and key bindings over ISAPI, judges them against
 * ATTENDANCE_KEYS and writes what differs. Reading and judging are separate: read_buttons does the
 * requests, judge_buttons works on the replies alone. apply_buttons runs that reading twice,
 * before its writes to choose them and after them to report what the terminal kept.
 * apply_buttons_command wraps this with the journal entry and the live state.
 */
#include "terminal/buttons.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json_bounded.h"
#include "terminal/exclusive.h"
#include "terminal/journal.h"
#include "terminal/peer_text.h"

namespace molarix::terminal {
namespace {

constexpr std::string_view MODE_PATH = "/ISAPI/AccessControl/Configuration/attendanceMode?format=json";

std::string key_path(std::uint8_t n) { return fmt::format("/ISAPI/AccessControl/keyCfg/{}/attendance?format=json", unsigned{n}); }

// Returns a reference into `reply`, or to one shared null when a level is absent or not an object,
// so the reply must outlive the result. string_of and bool_of turn that null into "" and false.
const nlohmann::json& member(const nlohmann::json& reply, const char* outer, const char* key) {
    static const nlohmann::json NONE;
    if (!reply.is_object()) return NONE;
    const auto o = reply.find(outer);
    if (o == reply.end() || !o->is_object()) return NONE;
    const auto v = o->find(key);
    return v == o->end() ? NONE : *v;
}

std::string string_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : ""; }
// Only a JSON boolean counts: a 1 or the string "true" reads as false.
bool bool_of(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

bool has_caption(std::string_view label) { return label.find_first_not_of(" \t\r\n") != std::string_view::npos; }

// A failed request is an error, but an answer that does not parse becomes null. The judgement then
// finds that mode or key not right instead of the whole reading failing.
std::expected<nlohmann::json, IsapiError> get_json(Isapi& isapi, std::string_view path) {
    auto reply = isapi.call_for("GET", path);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto parsed = json_bounded::parse(*reply);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace

// Replies are matched to bindings by position: key_replies[i] must be the answer for
// ATTENDANCE_KEYS[i], the order read_buttons fills them in.
ButtonsCheck judge_buttons(const nlohmann::json& mode_reply, const std::array<nlohmann::json, 6>& key_replies) {
    ButtonsCheck check;
    // Shown in the tab and the journal: a terminal's words are bounded like any peer's.
    check.mode = peer_text(string_of(member(mode_reply, "AttendanceMode", "mode")));
    check.required = bool_of(member(mode_reply, "AttendanceMode", "reqAttendanceStatus"));
    check.mode_ok = check.mode == "manual" && check.required;
    for (std::size_t i = 0; i < ATTENDANCE_KEYS.size(); ++i) {
        const auto& binding = ATTENDANCE_KEYS[i];
        const auto& reply = key_replies[i];
        // Positional initialisation: the values must follow the field order of ButtonState, where
        // several neighbours are strings and a swap would still compile.
        ButtonState key{binding.n,
                        bool_of(member(reply, "Attendance", "enable")),
                        peer_text(string_of(member(reply, "Attendance", "attendanceStatus"))),
                        peer_text(string_of(member(reply, "Attendance", "label"))),
                        std::string(binding.status),
                        std::string(binding.caption),
                        false};
        // The caption need not match ours: key 1 enabled with "checkIn" and the label "START"
        // passes, while a label of spaces fails.
        key.ok = key.enable && key.status == key.expected_status && has_caption(key.label);
        check.keys.push_back(std::move(key));
    }
    check.ok = check.mode_ok && check.keys.size() == ATTENDANCE_KEYS.size() &&
               std::ranges::all_of(check.keys, &ButtonState::ok);
    return check;
}

// The first failed request ends the reading, so a returned check rests on an answer for the mode
// and for every key.
std::expected<ButtonsCheck, IsapiError> read_buttons(Isapi& isapi) {
    auto mode = get_json(isapi, MODE_PATH);
    if (!mode) return std::unexpected(std::move(mode.error()));
    std::array<nlohmann::json, 6> keys;
    for (std::size_t i = 0; i < ATTENDANCE_KEYS.size(); ++i) {
        auto key = get_json(isapi, key_path(ATTENDANCE_KEYS[i].n));
        if (!key) return std::unexpected(std::move(key.error()));
        keys[i] = std::move(*key);
    }
    return judge_buttons(*mode, keys);
}

nlohmann::json mode_body() {
    return {{"AttendanceMode", {{"attendanceStatusTime", 20}, {"mode", "manual"}, {"reqAttendanceStatus", true}}}};
}

nlohmann::json key_body(std::string_view status, std::string_view caption) {
    return {{"Attendance", {{"attendanceStatus", status}, {"enable", true}, {"label", caption}}}};
}

// A failed write returns at once and leaves the earlier ones in place. Running it again is
// harmless, since whatever already reads as right is skipped.
std::expected<ButtonsCheck, std::string> apply_buttons(Isapi& isapi) {
    const auto before = read_buttons(isapi);
    if (!before) return std::unexpected(before.error().text());
    if (!before->mode_ok) {
        if (auto written = put_json(isapi, MODE_PATH, mode_body()); !written)
            return std::unexpected("режим учёта: " + written.error());
    }
    for (const auto& key : before->keys) {
        if (key.ok) continue;
        // A key with the wrong status but the label "START" gets its status corrected and "START"
        // written back; a blank label gives way to expected_label.
        const std::string& caption = has_caption(key.label) ? key.label : key.expected_label;
        if (auto written = put_json(isapi, key_path(key.n), key_body(key.expected_status, caption)); !written)
            return std::unexpected(fmt::format("кнопка {}: {}", unsigned{key.n}, written.error()));
    }
    // Success here means only that the second reading worked; the caller must still look at its
    // `ok`.
    auto after = read_buttons(isapi);
    if (!after) return std::unexpected(after.error().text());
    return std::move(*after);
}

std::expected<ButtonsCheck, std::string> apply_buttons_command(TerminalState& state) {
    auto check = with_paired_terminal(state, [](Session& session) { return apply_buttons(session.isapi); });
    // On an error nothing is journalled here and the live reading stays as it was.
    if (!check) return check;
    if (check->ok)
        record(state, "ok", "кнопки и ручной режим учёта записаны в терминал");
    else
        record(state, "error", "терминал сохранил не все кнопки — проверьте на экране терминала");
    with_live(state, [&](Live& live) { live.buttons = *check; });
    return check;
}

}  // namespace molarix::terminal
