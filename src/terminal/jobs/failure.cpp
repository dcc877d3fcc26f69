/*
 * Turns a JobFailure into its short code, its Russian journal line and the JSON body of a report;
 * the other two both build on code_name.
 */
#include "terminal/jobs/failure.h"

namespace molarix::terminal::jobs {

const char* code_name(Code code) {
    switch (code) {
        case Code::TerminalAuth: return "terminal_auth";
        case Code::TerminalUnreachable: return "terminal_unreachable";
        case Code::UserCreateFailed: return "user_create_failed";
        case Code::CaptureTimeout: return "capture_timeout";
        case Code::CaptureFailed: return "capture_failed";
        case Code::WriteFailed: return "write_failed";
        case Code::MemoryFull: return "memory_full";
        case Code::FingerDuplicate: return "finger_duplicate";
        case Code::NoFreeSlot: return "no_free_slot";
        case Code::FingerLimit: return "finger_limit";
        case Code::DeleteFailed: return "delete_failed";
    }
    // The switch has no default, so a compiler that warns about unhandled cases points out a newly
    // added Code.
    return "";
}

std::string journal_text(const JobFailure& failure) {
    switch (failure.code) {
        case Code::TerminalAuth: return "терминал не принял пароль admin";
        case Code::CaptureTimeout: return "палец не приложили вовремя";
        case Code::CaptureFailed: return "палец не считался, приложите плотнее и попробуйте ещё раз";
        case Code::WriteFailed: return "терминал не сохранил палец";
        // MemoryFull with an empty detail shows as "memory_full"; with a detail, the detail is
        // shown instead.
        default: return failure.detail.empty() ? code_name(failure.code) : failure.detail;
    }
}

nlohmann::json fail_body(const JobFailure& failure) {
    nlohmann::json body = {{"error", code_name(failure.code)}, {"detail", failure.detail}};
    // The key is left out when the count is unknown, so a 0 that is present means a count of zero.
    if (failure.fingerprints) body["fingerprints"] = *failure.fingerprints;
    return body;
}

}  // namespace molarix::terminal::jobs
