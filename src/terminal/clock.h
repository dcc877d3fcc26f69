#pragma once

// The terminal's clock: read and judged against the one configuration the bridge expects (zone
// "CST-5:00:00", time set by NTP, at most 120 s off this computer), and written into the
// terminal only when the user asks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/checks.h"
#include "terminal/isapi.h"
#include "terminal/state.h"

namespace molarix::terminal {

inline constexpr std::string_view EXPECTED_TIME_ZONE = "CST-5:00:00";
inline constexpr std::int64_t MAX_CLOCK_SKEW_SECS = 120;

// An instant as whole seconds since 1970 and the nanoseconds past them. Any four-digit year fits,
// where the system clock's nanosecond count only reaches 1677 to 2262.
struct Instant {
    std::int64_t secs = 0;
    std::int64_t nanos = 0;  // 0 to 999,999,999
    bool operator==(const Instant&) const = default;
};

Instant instant_of(std::chrono::system_clock::time_point at);

// An RFC 3339 date and time with its UTC offset ("2026-12-19T10:30:00+05:00", "...Z", with or
// without fractions of a second); nothing for anything else.
std::optional<Instant> parse_rfc3339(std::string_view text);

// `a` minus `b` in whole seconds, rounded toward zero; nothing when that does not fit 64 bits.
std::optional<std::int64_t> seconds_between(const Instant& a, const Instant& b);

// The check made of the terminal's time reply and its NTP servers reply (nothing when that
// request failed), against this computer's time `now`.
ClockCheck judge_clock(std::string_view time_reply, std::optional<std::string_view> ntp_reply,
                       std::chrono::system_clock::time_point now);

std::expected<ClockCheck, IsapiError> read_clock(Isapi& isapi);

// The bodies that set the expected configuration.
std::expected<std::string, std::string> ntp_server_xml(std::string_view host);
std::expected<std::string, std::string> time_xml();

// The clock correction the user confirmed: writes the NTP server and the zone, reads the clock
// again, journals it and shows the new reading. The error text for the page otherwise.
std::expected<ClockCheck, std::string> fix_clock(TerminalState& state);

}  // namespace molarix::terminal
