#pragma once

// Records of the terminal's clock and attendance-key readings, as kept in the live state and
// given to the page. The readings themselves live with the clock and keys code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace molarix::terminal {

struct ClockCheck {
    std::string terminal_time;
    std::string time_zone;
    std::string time_mode;
    std::string ntp_host;
    std::optional<std::int64_t> skew_secs;
    bool ok = false;
    bool operator==(const ClockCheck&) const = default;
};

struct ButtonState {
    std::uint8_t n = 0;
    bool enable = false;
    std::string status;
    std::string label;
    std::string expected_status;
    std::string expected_label;
    bool ok = false;
    bool operator==(const ButtonState&) const = default;
};

struct ButtonsCheck {
    std::string mode;
    bool required = false;
    bool mode_ok = false;
    std::vector<ButtonState> keys;
    bool ok = false;
    bool operator==(const ButtonsCheck&) const = default;
};

nlohmann::ordered_json to_json(const ClockCheck& check);
nlohmann::ordered_json to_json(const ButtonState& key);
nlohmann::ordered_json to_json(const ButtonsCheck& check);

}  // namespace molarix::terminal
