#pragma once

// The attendance keys: the terminal is expected in the manual attendance mode with a status
// required on every event, and its six keys bound to fixed statuses. A key keeps the caption the
// clinic gave it; one without a caption gets ours.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal/checks.h"
#include "terminal/isapi.h"
#include "terminal/state.h"

namespace molarix::terminal {

struct KeyBinding {
    std::uint8_t n;
    std::string_view status;
    std::string_view caption;  // written when the key has none
};

inline constexpr std::array<KeyBinding, 6> ATTENDANCE_KEYS{{
    {1, "checkIn", "KELDIM"},
    {2, "checkOut", "KETDIM"},
    {3, "breakOut", "TUSHLIK"},
    {4, "breakIn", "TUSHLIKDAN"},
    {5, "overtimeIn", "ISH BILAN"},
    {6, "overtimeOut", "QAYTDIM"},
}};

// The judgement of one reading: `mode` and `required` from the mode reply, one key state per
// key reply (replies that are not JSON read as empty).
ButtonsCheck judge_buttons(const nlohmann::json& mode_reply, const std::array<nlohmann::json, 6>& key_replies);

std::expected<ButtonsCheck, IsapiError> read_buttons(Isapi& isapi);

// The bodies written for the mode and for one key.
nlohmann::json mode_body();
nlohmann::json key_body(std::string_view status, std::string_view caption);

// Writes the mode and the keys that are not right, then reads again.
std::expected<ButtonsCheck, std::string> apply_buttons(Isapi& isapi);

// The keys correction the user confirmed, with its journal entry and the new reading shown.
std::expected<ButtonsCheck, std::string> apply_buttons_command(TerminalState& state);

}  // namespace molarix::terminal
