#pragma once

// Search IDs of the terminal's paged searches (events, users, enrolment): "molarix1" for the
// first search of a run, never reused within a run.

#include <atomic>
#include <cstdint>
#include <string>

namespace molarix::terminal {

inline std::atomic<std::uint64_t> SEARCH_COUNTER{0};

inline std::string next_search_id() { return "molarix" + std::to_string(SEARCH_COUNTER.fetch_add(1) + 1); }

}  // namespace molarix::terminal
