#pragma once

// Events the CRM server misses, read from the terminal's own event log and sent again. The
// server's state answer names the serial ranges it lacks (`gaps`), where its record starts
// (`startSerial`) and the last serial it holds (`lastSerial`); each cycle fills at most ten
// chunks of 200 serials.
//
// Terminals differ in the searches they accept: the first that rejects serial bounds or reverse
// order as "badJsonContent" switches the process to plain mode, which reads pages by position
// from the newest end of the log.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"
#include "terminal/server.h"
#include "terminal/state.h"

namespace molarix::terminal {

// Once set, every event read of the process uses plain mode.
inline std::atomic<bool> ACS_PLAIN{false};

inline constexpr std::size_t BACKFILL_CHUNK_BUDGET = 10;
inline constexpr std::uint64_t BACKFILL_CHUNK_SERIALS = 200;
inline constexpr const char* INCOMPLETE_RESULTS_TEXT = "сервер вернул итог не по всем событиям";

struct BackfillEvent {
    std::uint64_t serial_no = 0;
    std::string time;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::optional<std::string> employee_no_string;
    std::optional<std::string> attendance_status;
    std::optional<std::string> label;
    bool operator==(const BackfillEvent&) const = default;
};

nlohmann::json to_json(const BackfillEvent& event);

struct AcsPage {
    std::vector<BackfillEvent> events;
    std::uint64_t matches = 0;
    std::uint64_t total = 0;
    bool more = false;
};

using SerialRange = std::pair<std::uint64_t, std::uint64_t>;  // inclusive at both ends

// One event search. `begin` 0 means no lower bound.
std::expected<nlohmann::json, IsapiError> acs_query(Isapi& isapi, std::uint64_t begin, std::optional<std::uint64_t> end,
                                                    std::uint64_t position, bool reverse, const std::string& search_id);
AcsPage parse_acs_page(const nlohmann::json& answer);

// The newest pages, by position from the end of the log: newer pages first, going back while a
// page reaches `floor` and fewer than `page_limit` pages were read.
std::expected<std::vector<BackfillEvent>, IsapiError> tail_pages(Isapi& isapi, std::uint64_t floor,
                                                                 std::uint64_t page_limit);

// The newest serial on the terminal, searching on from `hint`.
std::expected<std::uint64_t, IsapiError> last_serial(Isapi& isapi, std::uint64_t hint);

// The state answer's ranges that can be searched (1 <= from <= to), sorted.
std::vector<SerialRange> parse_gaps(const nlohmann::json& state_answer);

// The events of lo..hi as the terminal gives them.
std::expected<std::vector<BackfillEvent>, IsapiError> read_window(Isapi& isapi, std::uint64_t lo, std::uint64_t hi);

struct BatchCounts {
    std::uint64_t sent = 0;
    std::uint64_t accepted = 0;
    std::uint64_t duplicates = 0;
};

using ReadRange = std::function<std::expected<std::vector<BackfillEvent>, IsapiError>(std::uint64_t, std::uint64_t)>;
using SendBatch = std::function<std::expected<nlohmann::json, ServerError>(const std::vector<BackfillEvent>&)>;

// Reads lo..hi, sends what the range holds, once per serial and in order, and checks that the
// server accounted for every event.
std::expected<BatchCounts, std::string> backfill_range(std::uint64_t lo, std::uint64_t hi, const ReadRange& read,
                                                       const SendBatch& send);

bool acknowledged(const std::vector<BackfillEvent>& sent, const nlohmann::json& answer);

// The `attendance_terminal_backfill` action.
std::expected<nlohmann::json, ServerError> send_backfill(const TerminalState& state,
                                                         const std::vector<BackfillEvent>& events);

// One pass of a cycle on the open terminal: fills the windows, remembers what the terminal holds
// beyond the server's last serial, journals the outcome. The number of events the server
// acknowledged.
std::uint64_t backfill_pass(TerminalState& state, Isapi& isapi, const nlohmann::json& state_answer);

}  // namespace molarix::terminal
