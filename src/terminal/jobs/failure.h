#pragma once

// How a server-issued job fails: a short code the CRM server knows, a detail text and, for some
// failures, the person's finger count.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace molarix::terminal::jobs {

enum class Code : std::uint8_t {
    TerminalAuth,
    TerminalUnreachable,
    UserCreateFailed,
    CaptureTimeout,
    CaptureFailed,
    WriteFailed,
    MemoryFull,
    FingerDuplicate,
    NoFreeSlot,
    FingerLimit,
    DeleteFailed,
};

struct JobFailure {
    Code code = Code::TerminalUnreachable;
    std::string detail;
    std::optional<std::uint64_t> fingerprints;
    bool operator==(const JobFailure&) const = default;
};

// "terminal_auth", "capture_timeout", ...
const char* code_name(Code code);
// What the journal shows for a failed job.
std::string journal_text(const JobFailure& failure);
// {"error", "detail"[, "fingerprints"]}: sent with the stages "failed" and "retry".
nlohmann::json fail_body(const JobFailure& failure);

}  // namespace molarix::terminal::jobs
