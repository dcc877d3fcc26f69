#pragma once

// Local wall-clock time as text, for journals, file names and record stamps.

#include <chrono>
#include <string>

namespace molarix::local_time {

using Clock = std::chrono::system_clock;

// `pattern` is a strftime pattern applied in the local time zone; "%3f" stands for the three
// digits of milliseconds (strftime has none).
std::string format(Clock::time_point at, const char* pattern);

// "day.month hour:minute", the time label of journal entries.
std::string journal_label(Clock::time_point at);

}  // namespace molarix::local_time
