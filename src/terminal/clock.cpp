#include "terminal/clock.h"

#include <cctype>

#include <fmt/format.h>

#include "build_config.h"
#include "terminal/exclusive.h"
#include "terminal/journal.h"
#include "terminal/peer_text.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

using namespace std::chrono;

constexpr std::string_view TIME_PATH = "/ISAPI/System/time";
constexpr std::string_view NTP_SERVERS_PATH = "/ISAPI/System/time/ntpServers";
constexpr std::string_view NTP_SERVER_PATH = "/ISAPI/System/time/ntpServers/1";

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A fixed-width run of decimal digits at `at`, moving `at` past it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
    // On failure `at` stays where it was, and a field cut short by the end of the text fails as
    // well.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += width;
    return value;
}

// Accepts one character out of the set `one_of`, so "Tt" allows either letter, and moves `at` only
// on a match.
bool expect(std::string_view text, std::size_t& at, std::string_view one_of) {
    if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// Rounding down keeps nanos at 0 or more even before 1970: half a second before it becomes secs -1
// and nanos 500000000. parse_rfc3339 yields the same form, which seconds_between relies on.
Instant instant_of(system_clock::time_point at) {
    const auto secs = floor<seconds>(at);
    return {secs.time_since_epoch().count(), duration_cast<nanoseconds>(at - secs).count()};
}

// `at` is the single cursor through the text: each step starts where the last one stopped, and any
// mismatch gives nullopt.
std::optional<Instant> parse_rfc3339(std::string_view text) {
    std::size_t at = 0;
    const auto y = digits(text, at, 4);
    if (!y || !expect(text, at, "-")) return std::nullopt;
    const auto mo = digits(text, at, 2);
    if (!mo || !expect(text, at, "-")) return std::nullopt;
    const auto d = digits(text, at, 2);
    if (!d || !expect(text, at, "Tt")) return std::nullopt;
    const auto h = digits(text, at, 2);
    if (!h || !expect(text, at, ":")) return std::nullopt;
    const auto mi = digits(text, at, 2);
    if (!mi || !expect(text, at, ":")) return std::nullopt;
    const auto s = digits(text, at, 2);
    if (!s) return std::nullopt;
    std::int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t begin = at;
        // The first fraction digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000.
        // After nine digits the scale is 0 and further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == begin) return std::nullopt;
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else {
        // The offset is mandatory: a local time without "Z" or a signed hh:mm names no instant and
        // is refused.
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        const int sign = text[at++] == '-' ? -1 : 1;
        const auto oh = digits(text, at, 2);
        if (!oh || !expect(text, at, ":")) return std::nullopt;
        const auto om = digits(text, at, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = sign * (*oh * 60 + *om);
    }
    // Text left over after the offset, even a space, is refused, so judge_clock trims first.
    if (at != text.size()) return std::nullopt;

    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
    // counts as second 0 of the next minute.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    // Years 0000 to 9999 lie within some 2.6e11 s of 1970: far inside 64-bit seconds.
    const std::int64_t day_secs = std::int64_t{sys_days(date).time_since_epoch().count()} * 86'400;
    // The offset is subtracted to reach UTC: 05:00:00+05:00 is 18000 - 300 * 60 = 0 seconds into
    // the day, midnight UTC.
    return Instant{day_secs + *h * 3600 + *mi * 60 + *s - std::int64_t{offset_minutes} * 60, fraction};
}

// The difference a - b in whole seconds, cut towards zero; nullopt when the subtraction does not
// fit 64 bits.
std::optional<std::int64_t> seconds_between(const Instant& a, const Instant& b) {
    std::int64_t secs = 0;
    if (__builtin_sub_overflow(a.secs, b.secs, &secs)) return std::nullopt;
    const std::int64_t nanos = a.nanos - b.nanos;  // within one second either way
    // When the nanoseconds pull against the sign, the last second is not a full one: 10.2 s - 8.9
    // s gives secs 2 and nanos -700000000, so 1. The next line mirrors this for negative
    // differences.
    if (secs > 0 && nanos < 0) return secs - 1;
    if (secs < 0 && nanos > 0) return secs + 1;
    return secs;
}

ClockCheck judge_clock(std::string_view time_reply, std::optional<std::string_view> ntp_reply,
                       system_clock::time_point now) {
    ClockCheck check;
    // The check is shown in the tab and journalled: the terminal's words are cut for that.
    const std::string local_time = xml_tag(time_reply, "localTime").value_or("");
    // A positive skew means the terminal is ahead of `now`. If the time is missing or does not
    // parse, skew_secs stays empty and the check cannot be ok.
    if (const auto at = parse_rfc3339(trimmed(local_time))) check.skew_secs = seconds_between(*at, instant_of(now));
    check.terminal_time = peer_text(local_time);
    check.time_zone = peer_text(xml_tag(time_reply, "timeZone").value_or(""));
    check.time_mode = peer_text(xml_tag(time_reply, "timeMode").value_or(""));
    // Only the first server is shown, by host name or else by address. It does not enter `ok`, so
    // a missing NTP reply leaves just this field empty.
    if (ntp_reply) {
        const auto servers = xml_blocks(*ntp_reply, "NTPServer");
        if (!servers.empty())
            check.ntp_host = peer_text(
                xml_tag(servers.front(), "hostName").or_else([&] { return xml_tag(servers.front(), "ipAddress"); }).value_or(""));
    }
    // skew_secs is tested before it is dereferenced; both skew limits are themselves allowed.
    check.ok = check.time_zone == EXPECTED_TIME_ZONE && equals_ignoring_case(check.time_mode, "NTP") && check.skew_secs &&
               *check.skew_secs >= -MAX_CLOCK_SKEW_SECS && *check.skew_secs <= MAX_CLOCK_SKEW_SECS;
    return check;
}

// Only the time request is required; a failed NTP request is passed on as an absent reply.
std::expected<ClockCheck, IsapiError> read_clock(Isapi& isapi) {
    auto time = isapi.call_for("GET", TIME_PATH);
    if (!time) return std::unexpected(std::move(time.error()));
    const auto ntp = isapi.call_for("GET", NTP_SERVERS_PATH);
    const auto now = system_clock::now();
    // The views point into `time` and `ntp`, which live until judge_clock has copied what it
    // needs.
    return judge_clock(*time, ntp ? std::optional<std::string_view>(*ntp) : std::nullopt, now);
}

std::expected<std::string, std::string> ntp_server_xml(std::string_view host) {
    const auto elements = xml_elements({{"id", "1"},
                                        {"addressingFormatType", "hostname"},
                                        {"hostName", host},
                                        {"portNo", "123"},
                                        {"synchronizeInterval", "60"}});
    if (!elements) return elements;
    return fmt::format("{}\n{}\n{}\n</NTPServer>", XML_DECLARATION, isapi_root("NTPServer"), *elements);
}

std::expected<std::string, std::string> time_xml() {
    const auto elements = xml_elements({{"timeMode", "NTP"}, {"timeZone", EXPECTED_TIME_ZONE}});
    if (!elements) return elements;
    return fmt::format("{}\n{}\n{}\n</Time>", XML_DECLARATION, isapi_root("Time"), *elements);
}

std::expected<ClockCheck, std::string> fix_clock(TerminalState& state) {
    auto check = with_paired_terminal(state, [](Session& session) -> std::expected<ClockCheck, std::string> {
        Isapi& isapi = session.isapi;
        const auto ntp = ntp_server_xml(NTP_HOST);
        if (!ntp) return std::unexpected("NTP не записан: " + ntp.error());
        if (auto written = isapi.put_xml(NTP_SERVER_PATH, *ntp); !written)
            return std::unexpected("NTP не записан: " + written.error().text());
        const auto zone = time_xml();
        if (!zone) return std::unexpected("Часовой пояс не записан: " + zone.error());
        if (auto written = isapi.put_xml(TIME_PATH, *zone); !written)
            return std::unexpected("Часовой пояс не записан: " + written.error().text());
        auto read = read_clock(isapi);
        if (!read) return std::unexpected(read.error().text());
        return std::move(*read);
    });
    if (!check) return check;
    record(state, "ok", fmt::format("часы терминала: пояс {}, NTP {}", check->time_zone, check->ntp_host));
    with_live(state, [&](Live& live) { live.clock = *check; });
    return check;
}

}  // namespace molarix::terminal
