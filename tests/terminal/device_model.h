/*
 * Plays a stateful access terminal over HTTP: a test fills a DeviceModel, installs its handlers on
 * a FakeTerminal, and then checks the replies and the changed state. GET handlers render the
 * current fields as XML or JSON, PUT handlers store what the request body carried, and the two
 * search handlers cut pages out of the event and user lists. The handlers share one mutex, which
 * they take before touching the model. Boolean switches and the refused key set turn single
 * operations into refusals or odd behaviour. The free functions build reply bodies, sample events
 * and request logs for the tests.
 */
#pragma once

// A terminal that behaves like one behind the fake's digest front: its clock, attendance keys,
// HTTP host list, event log and users answer the requests the bridge makes, and what the bridge
// writes changes them. Tests set the state, install it on a FakeTerminal and look at both.

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_terminal.h"

namespace molarix::terminal::testing {

// The status is separate from the body, so a refusal body can travel under 200 as well as under
// 404.
inline fakes::Reply xml_reply(std::string body, int status = 200) {
    fakes::Reply r(status, std::move(body));
    r.content_type = "application/xml";
    return r;
}

inline fakes::Reply json_reply(const nlohmann::json& body, int status = 200) { return fakes::Reply(status, body.dump()); }

// Nested far past what the bridge reads: a reply that would take the stack if it were parsed.
inline std::string deep_json(std::size_t depth = 1'000'000) { return std::string(depth, '[') + std::string(depth, ']'); }

inline const std::string XML_OK =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>1</statusCode></ResponseStatus>";
inline const nlohmann::json JSON_OK = {{"statusCode", 1}, {"statusString", "OK"}};
// Sent with HTTP 400 when rejects_bounds is set and a search carries a serial bound or an order.
inline const nlohmann::json BAD_JSON_CONTENT = {
    {"statusCode", 6}, {"statusString", "Invalid Content"}, {"subStatusCode", "badJsonContent"}};

inline std::string xml_refusal(const std::string& sub) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>4</statusCode><subStatusCode>" + sub +
           "</subStatusCode></ResponseStatus>";
}

// The time is the same in each event made here, so only the serial number tells order; a log built
// from these must be filled in ascending serial order.
inline nlohmann::json event(std::uint64_t serial, const std::string& employee = "7") {
    return {{"serialNo", serial}, {"time", "2026-12-19T09:00:00+05:00"}, {"major", 5}, {"minor", 75},
            {"employeeNoString", employee}, {"attendanceStatus", "checkIn"}, {"label", "KELDIM"}};
}

// "2026-12-19T10:00:00" of a UTC time.
inline std::string utc_text(std::chrono::sys_seconds at) {
    // gmtime_r keeps the result independent of the time zone of the machine running the tests. The
    // text is 19 characters long, well within the buffer.
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// Returns what lies between the first opening tag and the last closing one. Attributes are skipped
// because the content starts after the next ">": for tag "a", <a v="2">x</a> gives "x". With the
// tag absent altogether, the offsets become 0 and npos and the whole text comes back.
inline std::string inner_of(const std::string& text, const std::string& tag) {
    const auto open = text.find(">", text.find("<" + tag)) + 1;
    const auto close = text.rfind("</" + tag + ">");
    return text.substr(open, close - open);
}

struct DeviceModel {
    // Held by each handler for its whole request. The helper methods below do not take it, since
    // std::mutex is not recursive and a handler calling them would lock it twice; a test that
    // changes state while requests may be running should take it itself.
    std::mutex mutex;
    // Clock: the terminal's offset from the real time and its settings.
    std::chrono::seconds skew{0};
    // The sign is inverted in the POSIX manner: -5:00:00 goes with the +05:00 that time_text()
    // appends. A PUT replaces this text but does not move the reported local time.
    std::string zone = "CST-5:00:00";
    std::string time_mode = "NTP";
    std::string ntp_host = "pool.ntp.org";
    // Affects only reading the NTP server list, which then answers 404; writing the server still
    // works.
    bool ntp_fails = false;
    // Attendance keys.
    nlohmann::json mode = {{"mode", "manual"}, {"reqAttendanceStatus", true}, {"attendanceStatusTime", 20}};
    std::array<nlohmann::json, 6> keys;
    // Holds key numbers 1 to 6 as they stand in the URL, not the zero-based indexes of keys.
    std::set<int> refused_keys;
    // HTTP hosts: entry blocks as the terminal stores them (without attributes).
    std::vector<std::string> hosts;
    // Makes the terminal refuse a write to host entry 1, while replacing the whole list still
    // works, so a caller can be tested on its way from one to the other.
    bool refuse_single_host = false;
    // Event log, ascending by serial, and how the terminal treats searches.
    std::vector<nlohmann::json> events;
    bool rejects_bounds = false;   // serial bounds or reverse order: 400 badJsonContent
    // The search succeeds but stays in ascending order, so the caller can notice only by looking
    // at the serials.
    bool ignores_reverse = false;
    // Users.
    std::vector<nlohmann::json> users;

    DeviceModel() {
        static const char* STATUS[] = {"checkIn", "checkOut", "breakOut", "breakIn", "overtimeIn", "overtimeOut"};
        // Array index and key number differ by one: keys[0] is key 1, with status checkIn and the
        // label ending in 1.
        for (int i = 0; i < 6; ++i)
            keys[static_cast<std::size_t>(i)] = {{"enable", true}, {"attendanceStatus", STATUS[i]}, {"label", fmt::format("Кнопка {}", i + 1)}};
    }

    std::string time_text() {
        // Tashkent time, as the terminal is set up in the clinic.
        const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + skew) + std::chrono::hours(5);
        // The clock is already shifted by five hours, so formatting it as UTC prints local wall
        // time: 05:00:00 UTC with no skew becomes 10:00:00+05:00.
        return utc_text(at) + "+05:00";
    }

    std::string hosts_xml() {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HttpHostNotificationList version=\"2.0\">\n";
        for (const auto& h : hosts) xml += h + "\n";
        return xml + "</HttpHostNotificationList>";
    }

    // Filters the log by serial, optionally reverses it, and then pages the result. A null return
    // means the condition was rejected, which the handler turns into a 400. The caller must hold
    // the mutex.
    nlohmann::json search_events(const nlohmann::json& cond) {
        // The presence of a field is enough: timeReverseOrder set to false still counts as
        // bounded.
        const bool bounded = cond.contains("beginSerialNo") || cond.contains("endSerialNo") || cond.contains("timeReverseOrder");
        if (rejects_bounds && bounded) return nullptr;
        std::vector<nlohmann::json> found;
        for (const auto& e : events) {
            const auto s = e["serialNo"].get<std::uint64_t>();
            // Both bounds are inclusive: begin 10 and end 12 keep serials 10, 11 and 12.
            if (cond.contains("beginSerialNo") && s < cond["beginSerialNo"].get<std::uint64_t>()) continue;
            if (cond.contains("endSerialNo") && s > cond["endSerialNo"].get<std::uint64_t>()) continue;
            found.push_back(e);
        }
        // Reversal comes before paging, so position 0 is the newest event rather than the newest
        // of an old page.
        if (cond.value("timeReverseOrder", false) && !ignores_reverse) std::reverse(found.begin(), found.end());
        return page_of(found, cond, "AcsEvent", "InfoList");
    }

    // Shared by events and users; outer and list name the JSON keys around the items. The
    // condition must carry searchID, searchResultPosition and maxResults, because reading a
    // missing key of a const json object is not allowed.
    static nlohmann::json page_of(const std::vector<nlohmann::json>& all, const nlohmann::json& cond, const char* outer,
                                  const char* list) {
        const auto position = cond["searchResultPosition"].get<std::size_t>();
        const auto max = cond["maxResults"].get<std::size_t>();
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = position; i < all.size() && i < position + max; ++i) items.push_back(all[i]);
        // With 45 records and pages of 30, position 0 gives 30 items and MORE (30 < 45), and
        // position 30 gives 15 and OK. A position past the end gives no items and OK. numOfMatches
        // counts this page, totalMatches the whole result.
        const bool more = position + items.size() < all.size();
        return {{outer,
                 {{"searchID", cond["searchID"]}, {"responseStatusStrg", more ? "MORE" : "OK"}, {"numOfMatches", items.size()},
                  {"totalMatches", all.size()}, {list, items}}}};
    }

    // The handlers capture this, so the model must outlive their use by the terminal. State is
    // read when a request arrives, so tests may change fields after installing.
    void install(fakes::FakeTerminal& terminal) {
        using fakes::Received;
        using fakes::Reply;
        terminal.respond("GET /ISAPI/System/time", [this](const Received&) {
            std::lock_guard lock(mutex);
            return xml_reply("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Time version=\"2.0\">\n<timeMode>" + time_mode +
                             "</timeMode>\n<localTime>" + time_text() + "</localTime>\n<timeZone>" + zone +
                             "</timeZone>\n</Time>");
        });
        terminal.respond("GET /ISAPI/System/time/ntpServers", [this](const Received&) {
            std::lock_guard lock(mutex);
            if (ntp_fails) return xml_reply(xml_refusal("notSupport"), 404);
            return xml_reply("<NTPServerList version=\"2.0\">\n<NTPServer>\n<id>1</id>\n<hostName>" + ntp_host +
                             "</hostName>\n</NTPServer>\n</NTPServerList>");
        });
        terminal.respond("PUT /ISAPI/System/time/ntpServers/1", [this](const Received& r) {
            std::lock_guard lock(mutex);
            ntp_host = inner_of(r.body, "hostName");
            return xml_reply(XML_OK);
        });
        terminal.respond("PUT /ISAPI/System/time", [this](const Received& r) {
            std::lock_guard lock(mutex);
            zone = inner_of(r.body, "timeZone");
            time_mode = inner_of(r.body, "timeMode");
            return xml_reply(XML_OK);
        });
        // The query string is part of the route key, so a request without format=json does not
        // match these routes.
        const std::string mode_line = "/ISAPI/AccessControl/Configuration/attendanceMode?format=json";
        terminal.respond("GET " + mode_line, [this](const Received&) {
            std::lock_guard lock(mutex);
            return json_reply({{"AttendanceMode", mode}});
        });
        terminal.respond("PUT " + mode_line, [this](const Received& r) {
            std::lock_guard lock(mutex);
            mode = nlohmann::json::parse(r.body)["AttendanceMode"];
            return json_reply(JSON_OK);
        });
        for (int n = 1; n <= 6; ++n) {
            const std::string line = fmt::format("/ISAPI/AccessControl/keyCfg/{}/attendance?format=json", n);
            // Captured by value along with n, since the handlers run after the loop variables are
            // gone.
            const auto i = static_cast<std::size_t>(n - 1);
            terminal.respond("GET " + line, [this, i](const Received&) {
                std::lock_guard lock(mutex);
                return json_reply({{"Attendance", keys[i]}});
            });
            terminal.respond("PUT " + line, [this, i, n](const Received& r) {
                std::lock_guard lock(mutex);
                // The refusal goes out under HTTP 200, so only the statusCode in the body tells it
                // from success. The stored key stays as it was.
                if (refused_keys.contains(n))
                    return json_reply({{"statusCode", 4}, {"statusString", "Invalid Operation"}, {"subStatusCode", "notSupport"}});
                keys[i] = nlohmann::json::parse(r.body)["Attendance"];
                return json_reply(JSON_OK);
            });
        }
        terminal.respond("GET /ISAPI/Event/notification/httpHosts", [this](const Received&) {
            std::lock_guard lock(mutex);
            return xml_reply(hosts_xml());
        });
        terminal.respond("PUT /ISAPI/Event/notification/httpHosts/1", [this](const Received& r) {
            std::lock_guard lock(mutex);
            if (refuse_single_host) return xml_reply(xml_refusal("notSupport"));
            // Rebuilding the outer tag drops its attributes, which keeps entries in the plain form
            // the list handler searches for.
            const std::string entry = "<HttpHostNotification>" + inner_of(r.body, "HttpHostNotification") + "</HttpHostNotification>";
            // Removing the old entry 1 before inserting keeps that id unique; entries with other
            // ids keep their order behind it.
            std::erase_if(hosts, [](const std::string& h) { return h.find("<id>1</id>") != std::string::npos; });
            hosts.insert(hosts.begin(), entry);
            return xml_reply(XML_OK);
        });
        terminal.respond("PUT /ISAPI/Event/notification/httpHosts", [this](const Received& r) {
            std::lock_guard lock(mutex);
            // The sent list replaces the stored one whole, so entries the caller left out
            // disappear.
            hosts.clear();
            const std::string body = inner_of(r.body, "HttpHostNotificationList");
            // The ">" in the search text matters: it matches only entries whose opening tag has no
            // attributes. Moving on by one character is enough to find the next entry.
            for (auto at = body.find("<HttpHostNotification>"); at != std::string::npos;
                 at = body.find("<HttpHostNotification>", at + 1)) {
                // Points just past the closing tag, so the stored block includes both of its tags.
                const auto end = body.find("</HttpHostNotification>", at) + std::string("</HttpHostNotification>").size();
                hosts.push_back(body.substr(at, end - at));
            }
            return xml_reply(XML_OK);
        });
        terminal.respond("POST /ISAPI/AccessControl/AcsEvent?format=json", [this](const Received& r) {
            std::lock_guard lock(mutex);
            const auto page = search_events(nlohmann::json::parse(r.body)["AcsEventCond"]);
            if (page.is_null()) return json_reply(BAD_JSON_CONTENT, 400);
            return json_reply(page);
        });
        terminal.respond("POST /ISAPI/AccessControl/UserInfo/Search?format=json", [this](const Received& r) {
            std::lock_guard lock(mutex);
            return json_reply(page_of(users, nlohmann::json::parse(r.body)["UserInfoSearchCond"], "UserInfoSearch", "UserInfo"));
        });
    }
};

// "METHOD /path?query" of every request the terminal received, the digest probes' 401s included.
inline std::vector<std::string> request_lines(fakes::FakeTerminal& terminal) {
    std::vector<std::string> lines;
    for (const auto& r : terminal.received()) lines.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return lines;
}

}  // namespace molarix::terminal::testing
