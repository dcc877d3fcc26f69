#pragma once

// The terminal's access-control operations that server-issued jobs are made of: people,
// employee numbers, finger numbers, capturing and storing a fingerprint, deleting and waiting
// for the terminal to finish. Each works on an open handle; every waiting loop is bounded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"
#include "terminal/jobs/failure.h"
#include "terminal/users.h"

namespace molarix::terminal::enroll {

using jobs::JobFailure;

template <class T = void>
using Result = std::expected<T, JobFailure>;

// The one-second waits between progress reads; tests pass one that does not sleep.
using Pause = std::function<void(std::chrono::milliseconds)>;
void real_pause(std::chrono::milliseconds wait);

inline constexpr int PROGRESS_ROUNDS = 20;
inline constexpr auto PROGRESS_WAIT = std::chrono::seconds(1);

std::expected<std::optional<TerminalUser>, IsapiError> find_user(Isapi& isapi, const std::string& employee_no);

// The largest number among both lists plus one ("1" when none reads as a decimal number).
std::string next_employee_no(const std::vector<std::string>& terminal_numbers, const std::vector<std::string>& used);

Result<> create_user(Isapi& isapi, const std::string& employee_no, const std::string& name);

// Without control characters, trimmed, at most 32 bytes of whole characters.
std::string terminal_name(std::string_view name);

std::expected<std::vector<std::uint64_t>, IsapiError> used_finger_ids(Isapi& isapi, const std::string& employee_no);

// The smallest free number 1..10 when the numbers in use are known, else the count plus one.
std::optional<std::uint64_t> pick_finger_id(const std::optional<std::vector<std::uint64_t>>& in_use,
                                            std::uint64_t finger_count);

struct CapturedFinger {
    std::string data;
    std::optional<std::uint64_t> quality;
};

// Waits up to 60 s for a finger on the reader.
Result<CapturedFinger> capture_finger(Isapi& isapi, std::uint64_t finger_no);

Result<> write_finger(Isapi& isapi, const std::string& employee_no, std::uint64_t finger_no, const std::string& data,
                      const Pause& pause = real_pause);
Result<> write_progress(Isapi& isapi, const Pause& pause = real_pause);

struct FingerStatus {
    enum class Kind : std::uint8_t { Done, Working, Failed };
    Kind kind = Kind::Working;
    JobFailure failure;  // Failed only
};
FingerStatus parse_finger_status(const nlohmann::json& answer);

Result<> delete_fingers(Isapi& isapi, const std::string& employee_no, const Pause& pause = real_pause);
Result<> delete_user(Isapi& isapi, const std::string& employee_no, const Pause& pause = real_pause);
Result<> delete_and_wait(Isapi& isapi, std::string_view path, const nlohmann::json& body, std::string_view progress_path,
                         const Pause& pause = real_pause);

}  // namespace molarix::terminal::enroll
