/*
 * Works off jobs taken from the server and tells the server how each one ended. drain holds the
 * exclusive lock, takes one job at a time and passes it to run, which opens the terminal and picks
 * the steps by job kind. Those steps return an Outcome, and finish turns it into the closing
 * report and the journal entry. Enrolment also reports stages on the way and stops as soon as one
 * is not accepted. Afterwards run clears the time of the last user sync, which is shared through
 * TerminalState.
 */
#include "terminal/jobs/jobs.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/lifetime.h"
#include "platform/log.h"
#include "terminal/connect.h"
#include "terminal/exclusive.h"
#include "terminal/journal.h"
#include "terminal/json_read.h"
#include "terminal/peer_text.h"
#include "terminal/settings.h"
#include "terminal/users.h"

namespace molarix::terminal::jobs {
namespace {

// How a job ended. The kind decides which fields carry meaning: Done fills fingerprints and
// employee_no, Failed and Retry fill failure, Interrupted fills report. Build it with the helpers
// below, which keep that pairing.
struct Outcome {
    enum class Kind : std::uint8_t { Done, Failed, Retry, Interrupted };
    Kind kind = Kind::Done;
    std::uint64_t fingerprints = 0;
    std::string employee_no;
    JobFailure failure;
    ReportOutcome report;

    static Outcome done(std::uint64_t fingerprints, std::string employee_no) {
        return {Kind::Done, fingerprints, std::move(employee_no), {}, {}};
    }
    static Outcome failed(JobFailure failure) { return {Kind::Failed, 0, {}, std::move(failure), {}}; }
    static Outcome retry(JobFailure failure) { return {Kind::Retry, 0, {}, std::move(failure), {}}; }
    static Outcome interrupted(ReportOutcome report) { return {Kind::Interrupted, 0, {}, {}, std::move(report)}; }
};

// Maps whatever error it gets to TerminalUnreachable, a refused password included, so
// open_terminal has to test for Auth before it calls this.
JobFailure unreachable(const IsapiError& error) { return {Code::TerminalUnreachable, error.text(), std::nullopt}; }

// Enrols one finger: settles who the person is, picks a finger number, captures, then writes.
// Steps already done on the terminal are not undone, so a person created here stays there when a
// later step fails or the job is interrupted.
Outcome enroll(const TerminalState& state, Isapi& isapi, const Job& job, const enroll::Pause& pause) {
    const std::string name = enroll::terminal_name(job.name);
    std::string employee_no;
    std::uint64_t fingers = 0;
    if (!job.employee_no) {
        auto users = read_users(isapi);
        if (!users) return Outcome::failed(unreachable(users.error()));
        std::vector<std::string> numbers;
        for (const auto& user : *users) numbers.push_back(user.employee_no);
        // Numbers on the terminal and numbers the server lists as used both count: with 3 and 7 on
        // the terminal and 9 in used_numbers the new number is "10".
        employee_no = enroll::next_employee_no(numbers, job.used_numbers);
        if (auto created = enroll::create_user(isapi, employee_no, name); !created) return Outcome::failed(created.error());
        // The server learns the new number before any finger is captured; if it does not accept
        // the report, the job ends here.
        auto told = report(state, job.id, "user", {{"employeeNo", employee_no}, {"name", name}, {"fingerprints", 0}});
        if (told.kind != ReportOutcome::Kind::Accepted) return Outcome::interrupted(told);
    } else {
        employee_no = *job.employee_no;
        auto person = enroll::find_user(isapi, employee_no);
        if (!person) return Outcome::failed(unreachable(person.error()));
        // The job names a number the terminal does not have: the person is created again under
        // that same number, and fingers stays 0. No "user" report is needed, as the number came
        // with the job.
        if (!*person) {
            if (auto created = enroll::create_user(isapi, employee_no, name); !created)
                return Outcome::failed(created.error());
        } else {
            fingers = (*person)->fingers;
        }
    }
    // Checked before the capture, so nobody is asked for a finger that may not be stored. With the
    // default limit of 2, a person with 1 finger goes on and one with 2 fails, the failure
    // carrying that 2.
    if (fingers >= job.finger_max) return Outcome::failed({Code::FingerLimit, "", fingers});

    // Failing to read the numbers in use does not end the job: pick_finger_id then works from the
    // count, so a person with 1 finger gets number 2.
    const auto in_use = enroll::used_finger_ids(isapi, employee_no);
    const auto finger_no = enroll::pick_finger_id(in_use ? std::optional(*in_use) : std::nullopt, fingers);
    if (!finger_no) return Outcome::failed({Code::NoFreeSlot, "", std::nullopt});
    // Sent before the capture because capture_finger may wait up to a minute for the finger.
    if (auto told = report(state, job.id, "capture", {{"fingerNo", *finger_no}}); told.kind != ReportOutcome::Kind::Accepted)
        return Outcome::interrupted(told);

    auto finger = enroll::capture_finger(isapi, *finger_no);
    if (!finger) return Outcome::failed(finger.error());
    if (finger->quality) log::info("Терминал: палец снят, качество {}", *finger->quality);
    // Last point at which a job closed on the server stops before the fingerprint is written to
    // the terminal.
    if (auto told = report(state, job.id, "writing"); told.kind != ReportOutcome::Kind::Accepted)
        return Outcome::interrupted(told);

    if (auto written = enroll::write_finger(isapi, employee_no, *finger_no, finger->data, pause); !written)
        return Outcome::failed(written.error());
    const auto after = enroll::find_user(isapi, employee_no);
    // The finger is already stored, so a failed read does not fail the job: the count is then
    // taken as the earlier one plus one, for example 1 becomes 2.
    const std::uint64_t now = after && *after ? (*after)->fingers : fingers + 1;
    return Outcome::done(now, employee_no);
}

// A person who is missing or has no fingers counts as done without a delete command, so running
// the same job twice ends well both times.
Outcome clear_fingers(Isapi& isapi, const std::string& employee_no, const enroll::Pause& pause) {
    auto person = enroll::find_user(isapi, employee_no);
    if (!person) return Outcome::failed(unreachable(person.error()));
    if (!*person || (*person)->fingers == 0) return Outcome::done(0, employee_no);
    if (auto deleted = enroll::delete_fingers(isapi, employee_no, pause); !deleted) return Outcome::failed(deleted.error());
    auto left = enroll::find_user(isapi, employee_no);
    // The delete is checked by reading the person again. Fingers still there fail the job with
    // their count; if the read itself fails, the delete's own success stands.
    if (left && *left && (*left)->fingers > 0)
        return Outcome::failed({Code::DeleteFailed, "пальцы остались на терминале", (*left)->fingers});
    return Outcome::done(0, employee_no);
}

// Unlike the other kinds, a removal that cannot reach the terminal ends in Retry instead of
// Failed. A repeat is harmless: a person already gone gives Done at once.
Outcome remove_user(Isapi& isapi, const std::string& employee_no, const enroll::Pause& pause) {
    auto person = enroll::find_user(isapi, employee_no);
    if (!person) return Outcome::retry(unreachable(person.error()));
    if (!*person) return Outcome::done(0, employee_no);
    if (auto deleted = enroll::delete_user(isapi, employee_no, pause); !deleted) {
        // DeleteFailed is final; failures with another code are worth a later attempt.
        if (deleted.error().code == Code::DeleteFailed) return Outcome::failed(deleted.error());
        return Outcome::retry(deleted.error());
    }
    auto left = enroll::find_user(isapi, employee_no);
    // Here a failed check is not taken as success: the job is retried, and the next run finds out
    // whether the person is gone.
    if (!left) return Outcome::retry(unreachable(left.error()));
    if (*left) return Outcome::failed({Code::DeleteFailed, "сотрудник остался на терминале", std::nullopt});
    return Outcome::done(0, employee_no);
}

// Sends the closing report for Done, Failed and Retry and writes the journal entry. An Interrupted
// job gets no further report, since a report that was not accepted is what ended it.
void finish(TerminalState& state, const Job& job, const Outcome& outcome) {
    const std::string description = what(job);
    switch (outcome.kind) {
        case Outcome::Kind::Done: {
            // A removed person has no finger count to send, so the extra part stays an empty
            // object.
            const auto extra = job.kind == Kind::RemoveUser ? nlohmann::json::object()
                                                            : nlohmann::json{{"fingerprints", outcome.fingerprints}};
            // The journal says "ok" only once the server has accepted the result; otherwise it
            // records that the terminal's work is done but the result was not taken.
            if (report(state, job.id, "done", extra).kind == ReportOutcome::Kind::Accepted)
                record(state, "ok", fmt::format("{} — готово (№ {})", description, outcome.employee_no));
            else
                record(state, "error", fmt::format("{} — на терминале сделано, но Molarix не принял итог", description));
            break;
        }
        case Outcome::Kind::Failed:
            (void)report(state, job.id, "failed", fail_body(outcome.failure));
            // The log gets the code and the raw detail, while the journal gets the wording of
            // journal_text. Name and detail come from outside, so they are cut and escaped first.
            log::warn("Терминал: {} — {} {}", log::printable(peer_text(description)), code_name(outcome.failure.code),
                      log::printable(peer_text(outcome.failure.detail)));
            record(state, "error", fmt::format("{} — не вышло: {}", description, journal_text(outcome.failure)));
            break;
        case Outcome::Kind::Retry:
            (void)report(state, job.id, "retry", fail_body(outcome.failure));
            record(state, "queued", fmt::format("{} — терминал недоступен, повторю позже", description));
            break;
        case Outcome::Kind::Interrupted:
            // Closed means the job was cancelled on the server, which is not an error; otherwise
            // the text of the report's error is shown.
            if (outcome.report.kind == ReportOutcome::Kind::Closed)
                record(state, "stopped", fmt::format("{} — отменено в Molarix", description));
            else
                record(state, "error", fmt::format("{} — прервано: {}", description, outcome.report.error));
            break;
    }
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<Job> read_job(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Job job;
    // A kind that is absent or not a string leaves the default Enroll; an unknown string rejects
    // the job.
    if (const auto kind = string_at(value, "kind")) {
        if (*kind == "enroll") job.kind = Kind::Enroll;
        else if (*kind == "clear_fingers") job.kind = Kind::ClearFingers;
        else if (*kind == "remove_user") job.kind = Kind::RemoveUser;
        else return std::nullopt;
    }
    auto id = string_at(value, "id");
    if (!id || id->empty()) return std::nullopt;
    job.id = std::move(*id);
    job.name = string_at(value, "name").value_or("");
    // The number may arrive as text or as a JSON number, so 17 and "17" are the same. An empty
    // string reads as absent, which makes an enrolment create a new person.
    job.employee_no = text_at(value, "employeeNo");
    // An unreadable limit keeps the default of 2.
    if (value.contains("fingerMax")) job.finger_max = num_at(value, "fingerMax").value_or(job.finger_max);
    if (const auto used = value.find("usedNumbers"); used != value.end() && used->is_array())
        for (const auto& n : *used)
            if (auto t = text(n)) job.used_numbers.push_back(std::move(*t));
    // run dereferences employee_no for both deletion kinds without a test and relies on this
    // check.
    if (job.kind != Kind::Enroll && !job.employee_no) return std::nullopt;
    return job;
}

std::string what(const Job& job) {
    // A job without a name is shown by its number, such as "№ 17", or "№ ?" when it has neither.
    const std::string who = !job.name.empty() ? job.name : fmt::format("№ {}", job.employee_no.value_or("?"));
    switch (job.kind) {
        case Kind::Enroll: return "запись пальца: " + who;
        case Kind::ClearFingers: return "удаление пальцев: " + who;
        case Kind::RemoveUser: return "уволенный убирается с терминала: " + who;
    }
    return who;
}

// Sends one stage of a job. A closed job is kept apart from other errors because finish words the
// two differently.
ReportOutcome report(const TerminalState& state, const std::string& job_id, const std::string& stage,
                     const nlohmann::json& extra) {
    nlohmann::json body = {{"jobId", job_id}, {"stage", stage}};
    // Extra keys are written over the body, so an extra must not use "jobId" or "stage".
    for (const auto& [key, value] : extra.items()) body[key] = value;
    const auto answer = server(state, "attendance_terminal_job_report", body);
    if (answer) return {};
    if (answer.error().kind == ServerError::Kind::JobClosed) return {ReportOutcome::Kind::Closed, {}};
    return {ReportOutcome::Kind::Error, answer.error().text()};
}

// Opens the terminal with the stored password. The auth_failed flag links calls: once a login is
// refused, later calls return TerminalAuth without contacting the terminal until the flag is
// cleared.
std::expected<Isapi, JobFailure> open_terminal(TerminalState& state) {
    bool refused_before = false;
    {
        // The flag is copied in a scope of its own so that the lock is not held during the
        // connection; with_live below takes the same mutex.
        std::lock_guard lock(state.live.mutex);
        refused_before = state.live.value.auth_failed;
    }
    const auto password = load_secret(state, Secret::AdminPassword);
    // A password the terminal refused is not tried again: a few wrong ones lock the terminal.
    if (!password || refused_before) return std::unexpected(JobFailure{Code::TerminalAuth, "", std::nullopt});
    TerminalSettings settings = load_settings(state);
    auto isapi = connect(state, settings, *password);
    if (isapi) return std::move(*isapi);
    if (isapi.error().kind == IsapiError::Kind::Auth) {
        with_live(state, [](Live& live) { live.auth_failed = true; });
        return std::unexpected(JobFailure{Code::TerminalAuth, "", std::nullopt});
    }
    return std::unexpected(unreachable(isapi.error()));
}

void run(TerminalState& state, const Job& job, const enroll::Pause& pause) {
    record(state, "work", what(job));
    Outcome outcome;
    if (auto isapi = open_terminal(state); !isapi) {
        // Without a terminal a removal is put off, while an enrolment or a finger deletion fails
        // outright. This covers a missing or refused password too.
        outcome = job.kind == Kind::RemoveUser ? Outcome::retry(isapi.error()) : Outcome::failed(isapi.error());
    } else {
        switch (job.kind) {
            case Kind::Enroll: outcome = enroll(state, *isapi, job, pause); break;
            case Kind::ClearFingers: outcome = clear_fingers(*isapi, *job.employee_no, pause); break;
            case Kind::RemoveUser: outcome = remove_user(*isapi, *job.employee_no, pause); break;
        }
    }
    finish(state, job, outcome);
    // The terminal's people changed (or may have): the next cycle sends the list again.
    std::lock_guard lock(state.last_users_sync.mutex);
    state.last_users_sync.value.reset();
}

// The lock is held until the return, so the whole batch runs under it. The loop ends early when
// the process is ending, the server call fails or no runnable job comes back.
void drain(TerminalState& state, const ServerClient& client, const enroll::Pause& pause) {
    // A terminal kept busy past the bound: the next poll tries again.
    const auto lock = exclusive(state);
    if (!lock) return;
    for (int taken = 0; taken < DRAIN_LIMIT; ++taken) {
        // A job taken now could not be finished before the process ends.
        if (lifetime::ending()) return;
        const auto answer = server_with(state, client, "attendance_terminal_job_take", nlohmann::json::object());
        if (!answer) return;
        // An answer without a job becomes a null value, which read_job turns into nothing; that is
        // how an empty queue ends the loop.
        const auto job = read_job(answer->is_object() ? answer->value("job", nlohmann::json()) : nlohmann::json());
        if (!job) return;
        // An exception is confined to its job, and the loop goes on to take the next one.
        try {
            run(state, *job, pause);
        } catch (...) {
            log::warn("Терминал: сбой задания");
        }
    }
}

}  // namespace molarix::terminal::jobs
