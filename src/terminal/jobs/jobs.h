#pragma once

// Jobs the CRM server queues for the paired terminal (enrol a fingerprint, delete someone's
// fingerprints, remove a dismissed employee): reading them, running each on the terminal with
// stage reports to the server, and working off the queue under `cycle_lock`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/isapi.h"
#include "terminal/jobs/enroll.h"
#include "terminal/jobs/failure.h"
#include "terminal/server.h"
#include "terminal/state.h"

namespace molarix::terminal::jobs {

enum class Kind : std::uint8_t { Enroll, ClearFingers, RemoveUser };

struct Job {
    std::string id;
    Kind kind = Kind::Enroll;
    std::string name;
    std::optional<std::string> employee_no;
    std::uint64_t finger_max = 2;
    std::vector<std::string> used_numbers;
    bool operator==(const Job&) const = default;
};

// The server's `job` object; nothing when it cannot be run (no id, unknown kind, a deletion
// without an employee number), and so also when the queue was empty.
std::optional<Job> read_job(const nlohmann::json& job);

// "запись пальца: Иванова", for the journal.
std::string what(const Job& job);

struct ReportOutcome {
    enum class Kind : std::uint8_t { Accepted, Closed, Error };
    Kind kind = Kind::Accepted;
    std::string error;  // Error only
};
ReportOutcome report(const TerminalState& state, const std::string& job_id, const std::string& stage,
                     const nlohmann::json& extra = nlohmann::json::object());

// The paired terminal, or "terminal_auth" / "terminal_unreachable". A refused password stops the
// background cycle until a new one is saved.
std::expected<Isapi, JobFailure> open_terminal(TerminalState& state);

// Runs one job; everything it has to say goes to the server, the journal and the log.
void run(TerminalState& state, const Job& job, const enroll::Pause& pause = enroll::real_pause);

inline constexpr int DRAIN_LIMIT = 20;

// Takes and runs up to 20 jobs while holding `cycle_lock`.
void drain(TerminalState& state, const ServerClient& client, const enroll::Pause& pause = enroll::real_pause);

}  // namespace molarix::terminal::jobs
