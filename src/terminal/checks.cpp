/*
 * Turns the clock and key readings into JSON objects whose members keep the order written here,
 * which is what ordered_json adds over plain json.
 */
#include "terminal/checks.h"

namespace molarix::terminal {

// An unknown skew is written as null, so the page can tell it from a skew of 0 and the member is
// always present.
nlohmann::ordered_json to_json(const ClockCheck& check) {
    return {{"terminal_time", check.terminal_time},
            {"time_zone", check.time_zone},
            {"time_mode", check.time_mode},
            {"ntp_host", check.ntp_host},
            {"skew_secs", check.skew_secs ? nlohmann::ordered_json(*check.skew_secs) : nlohmann::ordered_json()},
            {"ok", check.ok}};
}

nlohmann::ordered_json to_json(const ButtonState& key) {
    return {{"n", key.n},
            {"enable", key.enable},
            {"status", key.status},
            {"label", key.label},
            {"expected_status", key.expected_status},
            {"expected_label", key.expected_label},
            {"ok", key.ok}};
}

// Each key goes through the ButtonState overload; without keys the member is an empty array, not
// null.
nlohmann::ordered_json to_json(const ButtonsCheck& check) {
    auto keys = nlohmann::ordered_json::array();
    for (const auto& key : check.keys) keys.push_back(to_json(key));
    return {{"mode", check.mode}, {"required", check.required}, {"mode_ok", check.mode_ok}, {"keys", keys}, {"ok", check.ok}};
}

}  // namespace molarix::terminal
