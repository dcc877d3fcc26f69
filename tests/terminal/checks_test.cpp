// The judgements and the exact bodies of the clock, keys, push-target, backfill, users and
// pairing code, without a network.

#include <array>
#include <chrono>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "terminal/backfill.h"
#include "terminal/buttons.h"
#include "terminal/clock.h"
#include "terminal/pairing.h"
#include "terminal/push.h"
#include "terminal/users.h"

namespace molarix::terminal {
namespace {

// The reason a body was refused; "(written)" when it was not.
std::string refusal(const std::expected<std::string, std::string>& body) { return body ? "(written)" : body.error(); }

using namespace std::chrono;
using nlohmann::json;

// 10:00:00 in Tashkent on the day of the tests.
const system_clock::time_point TERMINAL_AT = sys_days(2026y / 12 / 19) + 5h;

// Puts the values in as they are, without XML escaping, so callers must not pass markup
// characters.
std::string time_reply(const std::string& zone, const std::string& mode, const std::string& local) {
    return "<Time version=\"2.0\"><timeMode>" + mode + "</timeMode><localTime>" + local + "</localTime><timeZone>" + zone +
           "</timeZone></Time>";
}

// Feeds the judge one reply per case and moves only the computer's time. ok needs the exact zone,
// NTP mode and a skew of at most 120 seconds either way.
TEST(ClockJudgement, ZoneModeAndSkew) {
    struct Case {
        const char* zone;
        const char* mode;
        const char* local;
        // Its sign is opposite to the skew, which is the terminal's time minus the computer's: a
        // computer 120 s behind gives a skew of +120.
        milliseconds computer_ahead;  // the computer's time minus the terminal's
        std::optional<std::int64_t> skew;
        bool ok;
    };
    // A skew of 120 passes and 121 does not. The mode may be in either case but the zone may not.
    // Fractions are cut toward zero, so 1.9 s ahead gives -1. A time without an offset has no skew
    // and fails. The year 2611 case is 2^64 nanoseconds away, a difference that would wrap to 0 in
    // a 64-bit count and look like a correct clock.
    const Case cases[] = {
        {"CST-5:00:00", "ntp", "2026-12-19T10:00:00+05:00", -120s, 120, true},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", -121s, 121, false},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", 121s, -121, false},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", 100s, -100, true},
        {"CST-5:00:00", "manual", "2026-12-19T10:00:00+05:00", 0s, 0, false},
        {"cst-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", 0s, 0, false},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00", 0s, std::nullopt, false},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", 1900ms, -1, true},
        {"CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00", -1900ms, 1, true},
        {"CST-5:00:00", "NTP", " 2026-12-19T05:00:00.250Z ", 250ms, 0, true},
        {"CST-5:00:00", "NTP", "", 0s, std::nullopt, false},
        // Far from this computer's time: beyond what a nanosecond count of the clock can hold.
        {"CST-5:00:00", "NTP", "2500-01-01T00:00:00Z", 0s, 14'927'569'200, false},
        {"CST-5:00:00", "NTP", "2611-07-10T04:34:33.709551616Z", 0s, 18'446'744'073, false},
        {"CST-5:00:00", "NTP", "1900-01-01T00:00:00Z", 0s, -4'006'645'200, false},
        {"CST-5:00:00", "NTP", "0000-01-01T00:00:00Z", 0s, -63'964'875'600, false},
        {"CST-5:00:00", "NTP", "9999-12-31T23:59:59-23:59", 0s, 251'604'730'739, false},
    };
    for (const auto& c : cases) {
        const auto check = judge_clock(time_reply(c.zone, c.mode, c.local), std::nullopt, TERMINAL_AT + c.computer_ahead);
        EXPECT_EQ(check.skew_secs, c.skew) << c.zone << " " << c.mode << " " << c.local;
        EXPECT_EQ(check.ok, c.ok) << c.zone << " " << c.mode << " " << c.local;
        // The mode is shown as the terminal wrote it, so "ntp" stays in lower case even though it
        // passes.
        EXPECT_EQ(check.time_mode, c.mode);
    }
}

// Text from the terminal is cut to 300 characters plus a mark, so 1000 letters leave 300. The time
// itself is not touched by this, and the skew still comes out as 0.
TEST(ClockJudgement, TerminalWordsAreCutForTheTab) {
    const auto check = judge_clock(time_reply(std::string(1000, 'z'), std::string(1000, 'm'), "2026-12-19T10:00:00+05:00"),
                                   "<NTPServer><hostName>" + std::string(1000, 'h') + "</hostName></NTPServer>", TERMINAL_AT);
    EXPECT_EQ(check.skew_secs, 0);
    EXPECT_EQ(check.time_zone, std::string(300, 'z') + "… (обрезано)");
    EXPECT_EQ(check.ntp_host, std::string(300, 'h') + "… (обрезано)");
    EXPECT_EQ(check.time_mode, std::string(300, 'm') + "… (обрезано)");
}

// The first server decides: b.example in the second one is ignored although the first has just an
// address. Within one server the host name wins over the address.
TEST(ClockJudgement, NtpHostFromTheFirstServer) {
    const std::string reply = time_reply("CST-5:00:00", "NTP", "2026-12-19T10:00:00+05:00");
    EXPECT_EQ(judge_clock(reply, "<NTPServerList><NTPServer><id>1</id><ipAddress>10.0.0.1</ipAddress></NTPServer>"
                                 "<NTPServer><hostName>b.example</hostName></NTPServer></NTPServerList>",
                          TERMINAL_AT)
                  .ntp_host,
              "10.0.0.1");
    EXPECT_EQ(judge_clock(reply, "<NTPServer><hostName>a.example</hostName><ipAddress>1.2.3.4</ipAddress></NTPServer>", TERMINAL_AT)
                  .ntp_host,
              "a.example");
    // Without an NTP reply the host is empty, but the clock can still be ok, so the host plays no
    // part in the verdict here.
    const auto without = judge_clock(reply, std::nullopt, TERMINAL_AT);
    EXPECT_EQ(without.ntp_host, "");
    EXPECT_TRUE(without.ok);
    // The keys stand in the order the code writes them, not sorted as in the key and push bodies,
    // so the fields must not be reordered.
    EXPECT_EQ(to_json(without).dump(), R"({"terminal_time":"2026-12-19T10:00:00+05:00","time_zone":"CST-5:00:00",)"
                                       R"("time_mode":"NTP","ntp_host":"","skew_secs":0,"ok":true})");
}

// Offsets are taken off to reach UTC: 03:30 at -01:30 and 10:00 at +05:00 are both 05:00. A
// lower-case t is accepted as the separator.
TEST(ClockJudgement, Rfc3339NeedsAValidDateTimeAndOffset) {
    EXPECT_EQ(parse_rfc3339("2026-12-19T10:00:00+05:00"), instant_of(TERMINAL_AT));
    EXPECT_EQ(parse_rfc3339("2026-12-19t03:30:00-01:30"), instant_of(TERMINAL_AT));
    // Half a second before the epoch is stored as second -1 plus 500,000,000 ns, so the
    // nanoseconds stay positive for times before 1970.
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), (Instant{-1, 500'000'000}));
    // INT64_MAX - (-1) does not fit in 64 bits, so there is no result instead of a wrapped one.
    EXPECT_EQ(seconds_between({INT64_MAX, 0}, {-1, 0}), std::nullopt);
    // One nanosecond above INT64_MIN is cut toward zero, which gives INT64_MIN + 1.
    EXPECT_EQ(seconds_between({INT64_MIN, 1}, {0, 0}), INT64_MIN + 1);
    // In turn: a day that does not exist, a space for the T, hour 24, a one-digit offset hour, a
    // point without digits, and text after the end.
    for (const char* bad : {"2026-02-30T10:00:00Z", "2026-12-19 10:00:00Z", "2026-12-19T24:00:00Z", "2026-12-19T10:00:00+5:00",
                            "2026-12-19T10:00:00.Z", "2026-12-19T10:00:00Z junk"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// The bodies are compared to the byte, including line breaks and the missing one at the end. Port
// and interval are fixed values, and the host name is the one part the caller supplies.
TEST(ClockBodies, NtpServerAndTimeExact) {
    EXPECT_EQ(ntp_server_xml("pool.ntp.org"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<NTPServer version=\"2.0\" xmlns=\"https://molarix.example/isapi/ver20/XMLSchema\">\n"
              "<id>1</id>\n<addressingFormatType>hostname</addressingFormatType>\n<hostName>pool.ntp.org</hostName>\n"
              "<portNo>123</portNo>\n<synchronizeInterval>60</synchronizeInterval>\n</NTPServer>");
    EXPECT_EQ(time_xml(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<Time version=\"2.0\" xmlns=\"https://molarix.example/isapi/ver20/XMLSchema\">\n"
                          "<timeMode>NTP</timeMode>\n<timeZone>CST-5:00:00</timeZone>\n</Time>");
}

// Six replies that pass the judge. They share the caption "Приход", which differs from the
// expected ones, so the tests also show that a different caption is allowed.
std::array<json, 6> right_keys() {
    std::array<json, 6> keys;
    for (std::size_t i = 0; i < 6; ++i)
        keys[i] = {{"Attendance", {{"enable", true}, {"attendanceStatus", ATTENDANCE_KEYS[i].status}, {"label", "Приход"}}}};
    return keys;
}

const json MANUAL = {{"AttendanceMode", {{"mode", "manual"}, {"reqAttendanceStatus", true}}}};

// A key is right when it is enabled, has the expected status and has a caption that is not blank.
// The whole is right when the mode and all six keys are.
TEST(KeysJudgement, ModeKeysAndCaptions) {
    const auto all_right = judge_buttons(MANUAL, right_keys());
    EXPECT_TRUE(all_right.ok);
    ASSERT_EQ(all_right.keys.size(), 6u);
    // Keys are numbered from 1, so index 4 is n 5. The label differs from expected_label and the
    // key is still ok.
    EXPECT_EQ(to_json(all_right.keys[4]).dump(), R"({"n":5,"enable":true,"status":"overtimeIn","label":"Приход",)"
                                                 R"("expected_status":"overtimeIn","expected_label":"ISH BILAN","ok":true})");

    // A wrong mode, a flag given as the string "true" and a reply that is not an object all fail
    // the mode. The keys are judged apart from it, so the first key stays ok.
    for (const json& mode : {json{{"AttendanceMode", {{"mode", "auto"}, {"reqAttendanceStatus", true}}}},
                             json{{"AttendanceMode", {{"mode", "manual"}, {"reqAttendanceStatus", "true"}}}}, json("x")}) {
        const auto check = judge_buttons(mode, right_keys());
        EXPECT_FALSE(check.mode_ok) << mode;
        EXPECT_FALSE(check.ok);
        EXPECT_TRUE(check.keys[0].ok);
    }

    auto keys = right_keys();
    // Spoils one thing per key: a blank caption at 2, another key's status at 4, disabled at 5 and
    // a page that is not JSON at 1. That leaves 0 and 3 right. The unreadable reply gives an empty
    // status and a disabled key instead of an exception.
    keys[2]["Attendance"]["label"] = "   ";
    keys[4]["Attendance"]["attendanceStatus"] = "checkIn";
    keys[5]["Attendance"]["enable"] = false;
    keys[1] = "<html>not json</html>";
    const auto check = judge_buttons(MANUAL, keys);
    EXPECT_TRUE(check.mode_ok);
    EXPECT_FALSE(check.ok);
    std::vector<bool> oks;
    for (const auto& k : check.keys) oks.push_back(k.ok);
    EXPECT_EQ(oks, (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(check.keys[1].status, "");
    EXPECT_FALSE(check.keys[1].enable);
}

TEST(KeysJudgement, TerminalWordsAreCutForTheTab) {
    auto keys = right_keys();
    keys[0]["Attendance"]["label"] = std::string(1000, 'l');
    keys[0]["Attendance"]["attendanceStatus"] = std::string(1000, 's');
    const auto check = judge_buttons({{"AttendanceMode", {{"mode", std::string(1000, 'm')}, {"reqAttendanceStatus", true}}}}, keys);
    EXPECT_EQ(check.mode, std::string(300, 'm') + "… (обрезано)");
    EXPECT_EQ(check.keys[0].label, std::string(300, 'l') + "… (обрезано)");
    EXPECT_EQ(check.keys[0].status, std::string(300, 's') + "… (обрезано)");
    // The overlong status is not the expected one, so the key fails however it is shortened for
    // display.
    EXPECT_FALSE(check.keys[0].ok);
}

// The JSON library keeps object keys sorted, so the text does not depend on the order in which the
// fields are set.
TEST(KeysBodies, SortedCompactJson) {
    EXPECT_EQ(mode_body().dump(), R"({"AttendanceMode":{"attendanceStatusTime":20,"mode":"manual","reqAttendanceStatus":true}})");
    EXPECT_EQ(key_body("breakOut", "TUSHLIK").dump(), R"({"Attendance":{"attendanceStatus":"breakOut","enable":true,"label":"TUSHLIK"}})");
}

// Mixed case in the host, a space, & and + in one value, and Cyrillic next to unreserved marks in
// another, so that the encoding and matching tests have something to act on.
const PushConfig PUSH{"Events.Molarix.example", "/api/att/push", "HTTPS", "term 7&+", "пароль~-._", 8443};
const std::string PUSH_URL = "/api/att/push?u=term%207%26%2B&k=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C~-._";

// Each UTF-8 byte outside letters, digits and -._~ becomes a percent code: "п" is two bytes and
// gives %D0%BF, and a space gives %20, not a plus. In the XML the & between the parameters is
// escaped once more as &amp;.
TEST(PushBodies, UrlEncodingAndTheSingleEntryExact) {
    EXPECT_EQ(push_url(PUSH), PUSH_URL);
    EXPECT_EQ(url_part("AZaz09-._~ "), "AZaz09-._~%20");
    // The credentials travel in the URL, so the user name and password elements stay empty and the
    // method is none.
    EXPECT_EQ(http_host_body(PUSH, "json"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<HttpHostNotification version=\"2.0\" xmlns=\"https://molarix.example/isapi/ver20/XMLSchema\">\n"
              "<id>1</id>\n<url>/api/att/push?u=term%207%26%2B&amp;k=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C~-._</url>\n"
              "<protocolType>HTTPS</protocolType>\n<parameterFormatType>json</parameterFormatType>\n"
              "<addressingFormatType>hostname</addressingFormatType>\n<hostName>Events.Molarix.example</hostName>\n"
              "<portNo>8443</portNo>\n<userName></userName>\n<password></password>\n"
              "<httpAuthenticationMethod>none</httpAuthenticationMethod>\n</HttpHostNotification>");
}

// The CRM's target with blanks around its host, path and protocol goes in without them, and the
// entry the terminal keeps of it (blanks dropped, as terminals store values) still matches.
TEST(PushBodies, BlanksAroundTheTargetAreNotWritten) {
    const PushConfig padded{" events.example\t", "\n/api/att/push ", " HTTPS\r\n", "u", "k", 8443};
    const auto body = http_host_body(padded, "json");
    ASSERT_TRUE(body) << body.error();
    pugi::xml_document read;
    ASSERT_TRUE(read.load_buffer(body->data(), body->size()));
    const auto entry = read.child("HttpHostNotification");
    EXPECT_EQ(std::string(entry.child("hostName").text().get()), "events.example");
    EXPECT_EQ(std::string(entry.child("url").text().get()), "/api/att/push?u=u&k=k");
    EXPECT_EQ(std::string(entry.child("protocolType").text().get()), "HTTPS");
    EXPECT_EQ(std::string(entry.child("portNo").text().get()), "8443");

    const auto kept = parse_http_hosts("<HttpHostNotificationList>" + *http_host_xml(padded, "json", false) +
                                       "</HttpHostNotificationList>");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(push_matches(kept[0], padded));
}

TEST(PushBodies, ATargetXmlCannotCarryIsRefusedByElement) {
    auto target = PUSH;
    target.host = "events\x01.example";
    EXPECT_EQ(refusal(http_host_body(target, "json")),
              "значение hostName не записать в терминал: символ U+0001 не передаётся в XML");
    target = PUSH;
    target.path = "/att\uFFFE";
    EXPECT_EQ(refusal(http_host_xml(target, "", false)),
              "значение url не записать в терминал: символ U+FFFE не передаётся в XML");
    // The format type comes from the terminal's own entry.
    EXPECT_EQ(refusal(http_host_body(PUSH, "\x02")),
              "значение parameterFormatType не записать в терминал: символ U+0002 не передаётся в XML");
}

// One entry has line breaks and the other is on one line, so a rewrite that reformats them would
// show.
const std::string ENTRY_2 = "<HttpHostNotification>\n<id>2</id>\n<url>/two</url>\n</HttpHostNotification>";
const std::string ENTRY_3 = "<HttpHostNotification><id>3</id><hostName>three</hostName></HttpHostNotification>";

TEST(PushBodies, WholeListKeepsTheOtherEntriesAsRead) {
    const std::string reply = "<HttpHostNotificationList version=\"2.0\">\n"
                              "<HttpHostNotification><id>1</id><parameterFormatType>XML</parameterFormatType>"
                              "<hostName>old</hostName></HttpHostNotification>\n" +
                              ENTRY_2 + "\n" + ENTRY_3 + "\n</HttpHostNotificationList>";
    const auto entry = http_host_xml(PUSH, "XML", false);
    ASSERT_TRUE(entry);
    const auto list = http_host_list_xml(*entry, reply);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<HttpHostNotificationList version=\"2.0\" xmlns=\"https://molarix.example/isapi/ver20/XMLSchema\">\n" +
                         *entry + "\n" + ENTRY_2 + "\n" + ENTRY_3 + "\n</HttpHostNotificationList>");
    EXPECT_TRUE(entry->starts_with("<HttpHostNotification>\n<id>1</id>\n"));
    EXPECT_EQ(list->find("old"), std::string::npos);
}

TEST(PushBodies, AnEntryThatCannotBeReadKeepsTheListUnwritten) {
    for (const std::string odd : {"<HttpHostNotification id=\"4\"><id>4</id></HttpHostNotification>", "<HttpHostNotification/>",
                                  "<HttpHostNotification>\n<id>5</id>"}) {
        const std::string reply = "<HttpHostNotificationList>" + ENTRY_2 + odd + "</HttpHostNotificationList>";
        EXPECT_FALSE(http_host_list_xml("<HttpHostNotification></HttpHostNotification>", reply)) << odd;
    }
    EXPECT_TRUE(http_host_list_xml("<HttpHostNotification></HttpHostNotification>", "<HttpHostNotificationList/>"));
}

// Host, protocol and method differ from the configuration in case alone, and the entry matches.
// The "someone" in it does not matter either. Port and URL must be equal.
TEST(PushTarget, MatchingIgnoresCaseOfHostProtocolAndMethod) {
    HttpHost entry{"1", "https", "", "hostname", "EVENTS.MOLARIX.EXAMPLE", "", PUSH_URL, "NONE", "someone", 8443};
    EXPECT_TRUE(push_matches(entry, PUSH));
    auto wrong_port = entry;
    wrong_port.port = 443;
    auto wrong_url = entry;
    // The same kind of address without percent codes does not match, as the URL is compared as
    // text and not decoded.
    wrong_url.url = "/api/att/push?u=term 7&+&k=x";
    auto digest = entry;
    digest.auth_method = "digest";
    for (const auto& e : {wrong_port, wrong_url, digest}) EXPECT_FALSE(push_matches(e, PUSH));

    // The first entry is dropped because its tag carries an attribute. In the second, &amp; is
    // decoded to & and port 99999, beyond the 16-bit range, is read as 0.
    const auto read = parse_http_hosts("<HttpHostNotificationList><HttpHostNotification version=\"2.0\"><id>9</id>"
                                       "</HttpHostNotification><HttpHostNotification><id>1</id><url>/a?u=x&amp;k=y</url>"
                                       "<portNo>99999</portNo></HttpHostNotification></HttpHostNotificationList>");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].url, "/a?u=x&k=y");
    EXPECT_EQ(read[0].port, 0);
}

TEST(BackfillParsing, GapsKeepOnlySearchableRangesSorted) {
    // Serial 0, a range that runs backwards, a plain string and a single number are each dropped
    // without spoiling the rest, which leaves [7,9].
    EXPECT_EQ(parse_gaps(json::parse(R"({"gaps":[[0,10],[20,5],[7,9],"x",[3]]})")), (std::vector<SerialRange>{{7, 9}}));
    // Numbers may come as strings with spaces or a plus, 8.9 is cut to 8, and a third element is
    // ignored. Ranges are sorted by begin and then by end. The overlapping [5,5] and [5,6] are
    // both kept, not merged.
    EXPECT_EQ(parse_gaps(json::parse(R"({"gaps":[[50," 60 "],[5,5,1],["+7",8.9],[5,6]]})")),
              (std::vector<SerialRange>{{5, 5}, {5, 6}, {7, 8}, {50, 60}}));
    EXPECT_TRUE(parse_gaps(json::parse(R"({"gaps":{"1":2}})")).empty());
    EXPECT_TRUE(parse_gaps(nullptr).empty());
}

// Numbers are accepted as strings too, and the record without a serial is dropped, so two of three
// remain although matches says 3.
TEST(BackfillParsing, PageEventsAndTheirBody) {
    const auto page = parse_acs_page(json::parse(R"({"AcsEvent":{"responseStatusStrg":"MORE","numOfMatches":"3","totalMatches":90,
        "InfoList":[{"serialNo":"12","time":"t","major":5,"minor":75,"employeeNo":17},
                    {"time":"no serial"},
                    {"serialNo":13,"employeeNoString":"","employeeNo":"","attendanceStatus":"checkOut","label":"Уход"}]}})"));
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.matches, 3u);
    EXPECT_EQ(page.total, 90u);
    ASSERT_EQ(page.events.size(), 2u);
    // Without employeeNoString the number 17 is taken from employeeNo and sent as text. If both
    // are empty, as in the next event, the field is left out of the body.
    EXPECT_EQ(to_json(page.events[0]).dump(), R"({"employeeNoString":"17","major":5,"minor":75,"serialNo":12,"time":"t"})");
    EXPECT_EQ(to_json(page.events[1]).dump(),
              R"({"attendanceStatus":"checkOut","label":"Уход","major":0,"minor":0,"serialNo":13,"time":""})");
    // The status is compared in exact case, so "More" does not ask for another page. An InfoList
    // that is not an array is tolerated.
    EXPECT_FALSE(parse_acs_page(json::parse(R"({"AcsEvent":{"responseStatusStrg":"More","InfoList":{}}})")).more);
}

BackfillEvent ev(std::uint64_t serial, std::string time = "") {
    BackfillEvent e;
    e.serial_no = serial;
    e.time = std::move(time);
    return e;
}

// The counts are given apart from the serials, so a reply can list more serials than it counts.
json results_for(std::initializer_list<std::uint64_t> serials, int accepted, int duplicates) {
    json results = json::array();
    for (const auto s : serials) results.push_back({{"serialNo", s}});
    return {{"results", results}, {"accepted", accepted}, {"duplicates", duplicates}};
}

// The fake read ignores the bounds it is given and returns 9 and 30 from outside 10 to 20, and 12
// twice. The range must filter, sort and keep the first 12, which leaves 10 and 12.
TEST(BackfillBatch, SendsEachSerialOnceInOrderAndNeedsEveryOneAcknowledged) {
    std::vector<std::vector<BackfillEvent>> sent;
    const ReadRange read = [](std::uint64_t, std::uint64_t) {
        return std::vector<BackfillEvent>{ev(12, "first"), ev(9), ev(12, "second"), ev(10), ev(30)};
    };
    // The extra serial 99 does no harm: what matters is that every serial sent is found among the
    // results.
    json answer = results_for({10, 12, 99}, 1, 1);
    // Holds answer by reference, so assigning a new value below changes what the next send
    // returns.
    const SendBatch send = [&](const std::vector<BackfillEvent>& events) -> std::expected<json, ServerError> {
        sent.push_back(events);
        return answer;
    };
    const auto counts = backfill_range(10, 20, read, send);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->sent, 2u);
    EXPECT_EQ(counts->accepted, 1u);
    EXPECT_EQ(counts->duplicates, 1u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<BackfillEvent>{ev(10), ev(12, "first")}));

    // 10 is missing from the results, so the whole batch counts as failed.
    answer = results_for({12}, 1, 0);
    EXPECT_EQ(backfill_range(10, 20, read, send).error(), "сервер вернул итог не по всем событиям");
    // The second result has no serialNo, so 12 is not accounted for and the batch fails here too.
    answer = {{"results", {{{"serialNo", "10"}}, {{"serial", 12}}}}};
    EXPECT_EQ(backfill_range(10, 20, read, send).error(), "сервер вернул итог не по всем событиям");

    const SendBatch offline = [](const std::vector<BackfillEvent>&) -> std::expected<json, ServerError> {
        return std::unexpected(ServerError::of(ServerError::Kind::Offline));
    };
    EXPECT_EQ(backfill_range(10, 20, read, offline).error(), "нет связи с сервером Molarix");
    // None of the events lie in 40 to 50. That is a success with zero counts, and send is not
    // called with an empty batch.
    sent.clear();
    const auto none = backfill_range(40, 50, read, send);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->sent, 0u);
    EXPECT_TRUE(sent.empty());
    const ReadRange failing = [](std::uint64_t, std::uint64_t) -> std::expected<std::vector<BackfillEvent>, IsapiError> {
        return std::unexpected(IsapiError::unreachable());
    };
    // A failed read ends the range before anything is sent, and the terminal's own message is
    // passed on.
    EXPECT_EQ(backfill_range(1, 2, failing, send).error(), "терминал не отвечает в локальной сети");
}

// Records with an empty or missing number are dropped and a numeric one becomes text. A missing
// name or fingerprint count turns into "" or 0. matches stays at the reported 0 although two users
// were read, so it is not derived from the list.
TEST(UsersParsing, RecordsAndPaging) {
    const auto page = parse_users(json::parse(R"({"UserInfoSearch":{"responseStatusStrg":"MORE","numOfMatches":0,
        "UserInfo":[{"employeeNo":17,"name":"Анна","numOfFP":"2"},{"employeeNo":""},{"name":"no number"},{"employeeNo":"3"}]}})"));
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.matches, 0u);
    ASSERT_EQ(page.users.size(), 2u);
    EXPECT_EQ(to_json(page.users[0]).dump(), R"({"employeeNo":"17","name":"Анна","numOfFP":2})");
    EXPECT_EQ(to_json(page.users[1]).dump(), R"({"employeeNo":"3","name":"","numOfFP":0})");
}

// Separators are removed and letters raised to upper case before counting, so "ab12-cd34" has
// exactly eight characters. Seven and nine both fail, and Cyrillic letters do not count, even when
// there are eight of them.
TEST(PairingCode, LettersAndDigitsOnlyEightOfThem) {
    EXPECT_EQ(clean_code("ab12-cd34"), "AB12CD34");
    EXPECT_EQ(clean_code(" AB12 CD34 "), "AB12CD34");
    for (const char* bad : {"AB12CD3", "AB12CD345", "АБВГДЕЖЗ", "", "AB12-CD3Ж"})
        EXPECT_EQ(clean_code(bad).error(), "Код подключения — 8 символов") << bad;
}

}  // namespace
}  // namespace molarix::terminal
