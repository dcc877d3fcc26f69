/*
 * Reads access events from a terminal, sends the server those it lacks and records the outcome.
 * backfill_pass gathers serial ranges from the server's state answer and from a memo in the shared
 * state, cuts them into chunks and puts each through backfill_range, which reads, sends and checks
 * the acknowledgement. Reads use serial bounds at first; when a terminal refuses that form, the
 * ACS_PLAIN flag switches them to paging back from the end of the unfiltered list. The pass closes
 * by looking up the newest serial and leaving it in the memo for the next one.
 */
#include "terminal/backfill.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "terminal/journal.h"
#include "terminal/json_read.h"
#include "terminal/search_id.h"

namespace molarix::terminal {
namespace {

constexpr std::string_view ACS_EVENT_PATH = "/ISAPI/AccessControl/AcsEvent?format=json";
// Both the maxResults of a query and the step of the backward walk in tail_pages; a step larger
// than a page would skip events.
constexpr std::uint64_t PAGE_SIZE = 30;
constexpr std::uint64_t NEWEST_WALK_END = 3'000'000'000;
// With full pages of 30 one call covers 30,000 events; a walk cut off here returns the serial it
// has reached.
constexpr int NEWEST_WALK_ROUNDS = 1000;
// Bounds one window at 8 queries, so a terminal that keeps answering MORE cannot hold the loop.
constexpr int WINDOW_PAGES = 8;
constexpr std::uint64_t MAX_SERIAL = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because a wrapped sum would turn into a small serial or position and
// send a walk back to the start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > MAX_SERIAL - a ? MAX_SERIAL : a + b; }

// A terminal that cannot search by serial bounds or in reverse says so this way.
bool plain_trigger(const IsapiError& error) {
    return error.kind == IsapiError::Kind::Status && error.code == 400 &&
           error.body.find("badJsonContent") != std::string::npos;
}

std::optional<BackfillEvent> event_of(const nlohmann::json& item) {
    const auto serial = num_at(item, "serialNo");
    // The serial is the one field an event cannot do without, since filtering, sorting and
    // acknowledgement go by it. Other missing fields become empty text or zero, or stay unset.
    if (!serial) return std::nullopt;
    BackfillEvent event;
    event.serial_no = *serial;
    event.time = text_at(item, "time").value_or("");
    event.major = num_at(item, "major").value_or(0);
    event.minor = num_at(item, "minor").value_or(0);
    event.employee_no_string = text_at(item, "employeeNoString").or_else([&] { return text_at(item, "employeeNo"); });
    event.attendance_status = text_at(item, "attendanceStatus");
    event.label = text_at(item, "label");
    return event;
}

// The events of lo..hi ascending by serial, the first of equal serials kept.
std::vector<BackfillEvent> within(std::vector<BackfillEvent> events, std::uint64_t lo, std::uint64_t hi) {
    std::erase_if(events, [&](const BackfillEvent& e) { return e.serial_no < lo || e.serial_no > hi; });
    // Stable, so among equal serials the one read first stays in front, and that is the one unique
    // keeps. unique compares neighbours only, hence the sort before it.
    std::ranges::stable_sort(events, {}, &BackfillEvent::serial_no);
    const auto [first, last] = std::ranges::unique(events, {}, &BackfillEvent::serial_no);
    events.erase(first, last);
    return events;
}

std::optional<std::uint64_t> newest_of(const std::vector<BackfillEvent>& events) {
    if (events.empty()) return std::nullopt;
    return std::ranges::max(events, {}, &BackfillEvent::serial_no).serial_no;
}

std::expected<std::uint64_t, IsapiError> last_serial_plain(Isapi& isapi, std::uint64_t hint) {
    // A floor no event reaches: only the newest page is read.
    const auto events = tail_pages(isapi, MAX_SERIAL, 2);
    if (!events) return std::unexpected(events.error());
    // An empty list, or one with only older events, gives back the hint, so the result never falls
    // below it.
    return std::max(hint, newest_of(*events).value_or(0));
}

}  // namespace

nlohmann::json to_json(const BackfillEvent& event) {
    nlohmann::json out = {{"serialNo", event.serial_no}, {"time", event.time}, {"major", event.major}, {"minor", event.minor}};
    // Unset optional fields are left out of the object rather than sent as null.
    if (event.employee_no_string) out["employeeNoString"] = *event.employee_no_string;
    if (event.attendance_status) out["attendanceStatus"] = *event.attendance_status;
    if (event.label) out["label"] = *event.label;
    return out;
}

std::expected<nlohmann::json, IsapiError> acs_query(Isapi& isapi, std::uint64_t begin, std::optional<std::uint64_t> end,
                                                    std::uint64_t position, bool reverse, const std::string& search_id) {
    nlohmann::json cond = {{"searchID", search_id},
                           {"searchResultPosition", position},
                           {"maxResults", PAGE_SIZE},
                           {"major", 0},
                           {"minor", 0},
                           {"startTime", "2000-01-01T00:00:00+00:00"},
                           {"endTime", "2037-12-31T23:59:59+00:00"}};
    // The plain form, as tail_pages asks for it, carries none of the three keys below. A begin of
    // 0 stands for no lower bound.
    if (begin != 0) cond["beginSerialNo"] = begin;
    if (end) cond["endSerialNo"] = *end;
    if (reverse) cond["timeReverseOrder"] = true;
    return isapi.post_json(ACS_EVENT_PATH, {{"AcsEventCond", cond}});
}

AcsPage parse_acs_page(const nlohmann::json& answer) {
    AcsPage page;
    // An answer of an unexpected shape gives a default page rather than an error, so callers see
    // it as one without events.
    if (!answer.is_object()) return page;
    const auto found = answer.find("AcsEvent");
    if (found == answer.end() || !found->is_object()) return page;
    const auto& acs = *found;
    if (const auto list = acs.find("InfoList"); list != acs.end() && list->is_array())
        for (const auto& item : *list)
            if (auto event = event_of(item)) page.events.push_back(std::move(*event));
    page.matches = num_at(acs, "numOfMatches").value_or(0);
    page.total = num_at(acs, "totalMatches").value_or(0);
    const auto status = acs.find("responseStatusStrg");
    page.more = status != acs.end() && status->is_string() && status->get<std::string>() == "MORE";
    return page;
}

// Walks the unfiltered list from its end towards its start, relying on the terminal to list events
// in ascending order. It stops after a page with nothing at or above `floor`, at position 0 or at
// `page_limit`. A total of 100 is read at positions 70, 40, 10 and 0; the last two pages overlap,
// so the result may hold duplicates.
std::expected<std::vector<BackfillEvent>, IsapiError> tail_pages(Isapi& isapi, std::uint64_t floor,
                                                                 std::uint64_t page_limit) {
    const std::string id = next_search_id();
    // Asked only for the total; its events are not used, and the walk reads them again if it gets
    // that far.
    const auto count = acs_query(isapi, 0, std::nullopt, 0, false, id);
    if (!count) return std::unexpected(count.error());
    const std::uint64_t total = parse_acs_page(*count).total;
    std::uint64_t position = total > PAGE_SIZE ? total - PAGE_SIZE : 0;
    std::vector<BackfillEvent> events;
    for (std::uint64_t pages = 1;; ++pages) {
        const auto answer = acs_query(isapi, 0, std::nullopt, position, false, id);
        if (!answer) return std::unexpected(answer.error());
        const auto page = parse_acs_page(*answer);
        events.insert(events.end(), page.events.begin(), page.events.end());
        // The page that ends the walk is already in the result, so events below `floor` can be
        // among those returned.
        const bool reaches = std::ranges::any_of(page.events, [&](const BackfillEvent& e) { return e.serial_no >= floor; });
        if (!reaches || position == 0 || pages >= page_limit) return events;
        position = position > PAGE_SIZE ? position - PAGE_SIZE : 0;
    }
}

std::expected<std::uint64_t, IsapiError> last_serial(Isapi& isapi, std::uint64_t hint) {
    if (ACS_PLAIN.load()) return last_serial_plain(isapi, hint);
    // A refusal of the query form sets the flag for later reads and starts over from the hint with
    // the plain method; any other error goes to the caller as it is.
    auto fallback = [&](const IsapiError& error) -> std::expected<std::uint64_t, IsapiError> {
        if (!plain_trigger(error)) return std::unexpected(error);
        ACS_PLAIN.store(true);
        return last_serial_plain(isapi, hint);
    };

    std::uint64_t b = hint;
    // Without a hint a forward walk would begin at the oldest event, so one reverse query first
    // tries to land near the newest.
    if (hint == 0) {
        const auto answer = acs_query(isapi, 0, std::nullopt, 0, true, next_search_id());
        if (!answer) return fallback(answer.error());
        b = newest_of(parse_acs_page(*answer).events).value_or(0);
    }
    // Forward from b in pages of 30, for terminals that ignore the reverse order.
    for (int round = 0; round < NEWEST_WALK_ROUNDS && b != MAX_SERIAL; ++round) {
        const auto answer = acs_query(isapi, b + 1, NEWEST_WALK_END, 0, false, next_search_id());
        if (!answer) return fallback(answer.error());
        const auto newest = newest_of(parse_acs_page(*answer).events);
        // No serial above b means the end is reached or the bound was ignored; going on would
        // repeat the same query until the rounds run out.
        if (!newest || *newest <= b) return b;
        b = *newest;
    }
    return b;
}

std::vector<SerialRange> parse_gaps(const nlohmann::json& state_answer) {
    std::vector<SerialRange> ranges;
    if (!state_answer.is_object()) return ranges;
    const auto gaps = state_answer.find("gaps");
    if (gaps == state_answer.end() || !gaps->is_array()) return ranges;
    for (const auto& pair : *gaps) {
        if (!pair.is_array() || pair.size() < 2) continue;
        const auto from = num(pair[0]);
        const auto to = num(pair[1]);
        // A begin serial of 0 would mean no bound at all.
        if (from && to && *from >= 1 && *from <= *to) ranges.emplace_back(*from, *to);
    }
    // Lowest serials first, so these are served before the chunk budget of a pass runs out.
    std::ranges::sort(ranges);
    return ranges;
}

// Tries a bounded search under one search id, following MORE from page to page, and falls back to
// the tail of the unfiltered list. The bounded result is returned unfiltered; backfill_range trims
// it.
std::expected<std::vector<BackfillEvent>, IsapiError> read_window(Isapi& isapi, std::uint64_t lo, std::uint64_t hi) {
    if (!ACS_PLAIN.load()) {
        const std::string id = next_search_id();
        std::vector<BackfillEvent> events;
        std::uint64_t position = 0;
        bool switched = false;
        for (int pages = 0; pages < WINDOW_PAGES; ++pages) {
            const auto answer = acs_query(isapi, lo, hi, position, false, id);
            if (!answer) {
                if (!plain_trigger(answer.error())) return std::unexpected(answer.error());
                ACS_PLAIN.store(true);
                // Pages gathered so far are dropped, and the plain path below reads the whole
                // window anew.
                switched = true;
                break;
            }
            const auto page = parse_acs_page(*answer);
            events.insert(events.end(), page.events.begin(), page.events.end());
            // Zero matches would leave the position where it is, so the loop ends even if the
            // terminal claims there is more.
            if (!page.more || page.matches == 0) break;
            // Moves by the terminal's own count, not by the events kept: an item dropped for want
            // of a serial still takes up a position.
            position = saturating_add(position, page.matches);
        }
        if (!switched) return events;
    }
    // For 1..100 the span is 99, and 99 / 30 + 3 allows 6 pages. Reversed bounds count as a span
    // of 0 instead of wrapping.
    const std::uint64_t span = hi >= lo ? hi - lo : 0;
    auto events = tail_pages(isapi, lo, span / PAGE_SIZE + 3);
    if (!events) return std::unexpected(events.error());
    return within(std::move(*events), lo, hi);
}

bool acknowledged(const std::vector<BackfillEvent>& sent, const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    const auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return false;
    std::set<std::uint64_t> serials;
    for (const auto& item : *results)
        if (const auto serial = num_at(item, "serialNo")) serials.insert(*serial);
    // Each sent serial must be named in the results, in any order. What else a result item says is
    // not looked at, and serials that were not sent do no harm.
    return std::ranges::all_of(sent, [&](const BackfillEvent& e) { return serials.contains(e.serial_no); });
}

std::expected<BatchCounts, std::string> backfill_range(std::uint64_t lo, std::uint64_t hi, const ReadRange& read,
                                                       const SendBatch& send) {
    auto read_events = read(lo, hi);
    if (!read_events) return std::unexpected(read_events.error().text());
    // Filters even a bounded read, so a terminal that ignores the bounds cannot add events from
    // outside the chunk, and no serial is sent twice in one batch.
    const auto events = within(std::move(*read_events), lo, hi);
    if (events.empty()) return BatchCounts{};
    const auto answer = send(events);
    if (!answer) return std::unexpected(answer.error().text());
    // One missing serial fails the whole chunk, although the server may have taken the others; its
    // answer has a count for duplicates.
    if (!acknowledged(events, *answer)) return std::unexpected(INCOMPLETE_RESULTS_TEXT);
    return BatchCounts{events.size(), num_at(*answer, "accepted").value_or(0), num_at(*answer, "duplicates").value_or(0)};
}

std::expected<nlohmann::json, ServerError> send_backfill(const TerminalState& state,
                                                         const std::vector<BackfillEvent>& events) {
    auto list = nlohmann::json::array();
    for (const auto& event : events) list.push_back(to_json(event));
    return server(state, "attendance_terminal_backfill", {{"events", list}});
}

std::uint64_t backfill_pass(TerminalState& state, Isapi& isapi, const nlohmann::json& state_answer) {
    std::vector<SerialRange> windows = parse_gaps(state_answer);
    const std::uint64_t start = num_at(state_answer, "startSerial").value_or(0);
    const std::uint64_t last = num_at(state_answer, "lastSerial").value_or(start);
    // With startSerial 500 and lastSerial 320 this is 500. A missing lastSerial falls back to
    // startSerial, and that to 0.
    const std::uint64_t from = std::max(start, last);
    {
        // Held only while the memo is read, not during the requests to the terminal and the server
        // that follow.
        std::lock_guard lock(state.backfill.mutex);
        const auto& memo = state.backfill.value;
        // With `from` at 120 and a remembered serial of 150 this adds 121..150, after the gaps. A
        // memo the server has caught up with adds nothing, and the MAX_SERIAL test keeps from + 1
        // from wrapping.
        if (memo.pending && from != MAX_SERIAL && memo.terminal_last_serial >= from + 1)
            windows.emplace_back(from + 1, memo.terminal_last_serial);
    }

    const ReadRange read = [&](std::uint64_t lo, std::uint64_t hi) { return read_window(isapi, lo, hi); };
    const SendBatch send = [&](const std::vector<BackfillEvent>& events) { return send_backfill(state, events); };
    BatchCounts totals;
    std::optional<std::string> broken;
    // Counts chunks over all windows together, including empty and failed ones; what is left over
    // waits for a later pass.
    std::size_t budget = BACKFILL_CHUNK_BUDGET;
    // Copies the pair, because `lo` moves forward chunk by chunk.
    for (auto [lo, hi] : windows) {
        if (broken || budget == 0) break;
        if (lo > hi) continue;
        for (;;) {
            // The end is inclusive, hence the - 1: if a chunk were 100 serials, 1..250 would go as
            // 1..100, 101..200 and 201..250.
            const std::uint64_t chunk_end = std::min(hi, saturating_add(lo, BACKFILL_CHUNK_SERIALS - 1));
            --budget;
            const auto batch = backfill_range(lo, chunk_end, read, send);
            if (!batch) {
                // Ends the sending but not the pass: the memo is still refreshed and the chunks
                // already sent are still recorded.
                broken = batch.error();
                break;
            }
            totals.sent += batch->sent;
            totals.accepted = saturating_add(totals.accepted, batch->accepted);
            totals.duplicates = saturating_add(totals.duplicates, batch->duplicates);
            if (chunk_end == hi || budget == 0) break;  // chunk_end + 1 never wraps past hi
            lo = chunk_end + 1;
        }
    }

    const auto newest = last_serial(isapi, from);
    {
        std::lock_guard lock(state.backfill.mutex);
        // `from` dates from before this pass sent anything, so pending may stay set for events
        // just delivered; the next pass compares the memo with the server's new serial. A failed
        // lookup clears both fields, leaving that pass to the gaps alone.
        state.backfill.value.pending = newest && *newest > from;
        state.backfill.value.terminal_last_serial = newest.value_or(0);
    }

    if (totals.sent > 0)
        record(state, "ok",
               fmt::format("дослано событий: {} (новых {}, уже были {})", totals.sent, totals.accepted, totals.duplicates));
    // Can follow the "ok" record of the same pass when some chunks went through before the
    // failure.
    if (broken) record(state, "queued", fmt::format("досылка прервана: {}, повторю через минуту", *broken));
    return totals.sent;
}

}  // namespace molarix::terminal
