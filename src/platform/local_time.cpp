/*
 * Turns a time point into local-time text, filling in the milliseconds itself and leaving the rest
 * to strftime.
 */
#include "platform/local_time.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace molarix::local_time {

std::string format(Clock::time_point at, const char* pattern) {
    const auto since_epoch = at.time_since_epoch();
    // Rounding down, not towards zero, keeps the milliseconds within 0 to 999 before 1970 too: -1
    // ms becomes second -1 and 999 ms.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    localtime_r(&t, &tm);

    // Expand our own "%3f" first, then hand the rest to strftime piece by piece.
    std::string expanded;
    for (std::string_view p = pattern; !p.empty();) {
        if (p.starts_with("%3f")) {
            char ms[4];
            std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(millis));
            expanded += ms;
            p.remove_prefix(3);
        } else {
            expanded += p.front();
            p.remove_prefix(1);
        }
    }
    char out[256];
    // The digits put in for "%3f" pass through unchanged. A result that does not fit the buffer
    // makes n zero, so the text comes out empty.
    const std::size_t n = std::strftime(out, sizeof out, expanded.c_str(), &tm);
    return std::string(out, n);
}

std::string journal_label(Clock::time_point at) { return format(at, "%d.%m %H:%M"); }

}  // namespace molarix::local_time
