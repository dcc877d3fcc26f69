#include "xray/delivery.h"

#include <cstdint>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/lifetime.h"
#include "platform/log.h"
#include "xray/files.h"
#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/shot.h"
#include "xray/text.h"
#include "xray/waiting.h"
#include "platform/utf8.h"

namespace molarix::xray {
namespace {

// Not announced: a lasting outage would otherwise bring a notification on every pass.
Outcome kept(const std::string& reason) { return {false, "queued", fmt::format("{}, повторю через минуту", reason), false}; }
Outcome rejected(std::string message) { return {true, "error", std::move(message), true}; }

// How many patients the server found; 2 when it does not say in a form we can trust.
std::int64_t matches(const nlohmann::json& body) {
    if (!body.is_object()) return 2;
    const auto it = body.find("matches");
    if (it == body.end()) return 2;
    // is_number_integer also holds for unsigned values, so this branch must come first. A count
    // too large for int64 becomes 2 instead of turning negative in the cast.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 2;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 2;
}

// 408 (time-out) and 429 (too many requests) are passing conditions, so they count as retryable
// although they are 4xx: 404 is final, while 429 and 503 keep the file.
bool final_refusal(std::uint16_t status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

template <class Body>
void guarded(const char* what, Body work) {
    try {
        work();
    } catch (const std::exception& e) {
        log::error("Рентген: {}: {}", what, e.what());
    } catch (...) {
        log::error("Рентген: {}: неизвестная ошибка", what);
    }
}

// A file the server took that could not be removed is not sent again: it goes once it can.
bool already_sent(XrayState& state, const std::filesystem::path& queue_file) {
    {
        std::lock_guard lock(state.sent.mutex);
        if (!state.sent.value.contains(queue_file)) return false;
    }
    if (remove_file(queue_file)) {
        std::lock_guard lock(state.sent.mutex);
        state.sent.value.erase(queue_file);
    }
    return true;
}

// Without the lock while the disk is asked: the status command reads the set on the main thread.
void remove_sent(XrayState& state) {
    std::set<std::filesystem::path> files;
    {
        std::lock_guard lock(state.sent.mutex);
        files = state.sent.value;
    }
    for (const auto& file : files) {
        if (!remove_file(file)) continue;
        std::lock_guard lock(state.sent.mutex);
        state.sent.value.erase(file);
    }
}

void remember_sent(XrayState& state, const std::filesystem::path& queue_file, const Shot& shot, std::error_code error) {
    {
        std::lock_guard lock(state.sent.mutex);
        state.sent.value.insert(queue_file);
    }
    record(state, shot.file_name, patient_label(shot), "error",
           fmt::format("снимок отправлен, но файл очереди не удалён: {} — повторно не отправлю", text::disk_reason(error)));
}

// Until the next pass: the retry interval, or sooner once a disk that was full has room for the
// shots waiting for it. False once the program ends.
bool wait_for_pass(XrayState& state) {
    using Clock = std::chrono::steady_clock;
    const auto due = Clock::now() + state.timing.retry_interval;
    RetryWake& retry = state.retry_wake;
    std::unique_lock lock(retry.mutex);
    for (;;) {
        const bool for_room = waits_for_room(state);
        const auto until = for_room ? std::min(due, Clock::now() + state.timing.space_check) : due;
        retry.wake.wait_until(lock, until, [&] { return retry.asked; });
        retry.asked = false;
        if (lifetime::ending()) return false;
        if (Clock::now() >= due) return true;
        if (for_room && room_for_waiting(state)) return true;
    }
}

}  // namespace

Outcome classify(const std::expected<Reply, std::string>& reply) {
    if (!reply) return kept(reply.error());
    const auto& body = reply->body;
    const std::uint16_t status = reply->status;
    if (status == 200) {
        // Status 200 alone does not prove receipt: a body that is cut short or not JSON has no
        // "ok", and the shot stays queued.
        if (!reply_true(body, "ok")) return kept("сервер ответил 200");
        if (reply_true(body, "duplicate")) return {true, "duplicate", "уже был в карточке", false};
        if (reply_true(body, "patientCreated")) return {true, "ok", "новая карточка", true};
        return {true, "ok", "добавлен в карточку", true};
    }
    if (!final_refusal(status)) return kept(fmt::format("сервер ответил {}", status));
    const std::string error = reply_text(body, "error");
    // These refusals concern the pairing and not the shot, so the file is kept although the status
    // is a final one.
    if (error == "device_revoked" || error == "device_unknown") return kept(REVOKED);
    if (error == "device_clinic_mismatch") return kept(CLINIC_MISMATCH);
    if (error == "image_too_large") return rejected("Снимок слишком большой");
    if (error == "clinic_not_found") return rejected("Клиника не найдена");
    if (error == "ambiguous_patient")
        return rejected(fmt::format(
            "В Molarix {} пациента с таким именем — снимок не привязан, добавьте его в карточку вручную", matches(body)));
    return rejected(fmt::format("Сервер отклонил снимок ({})", error));
}

std::string notification_body(const Outcome& outcome, const std::string& label) {
    if (outcome.status == "ok") return fmt::format("Снимок загружен: {}", label);
    return fmt::format("{}: {}", label, outcome.message);
}

void deliver(XrayState& state, const std::filesystem::path& queue_file, http::Session* session) {
    std::lock_guard lock(state.deliver_lock);
    if (already_sent(state, queue_file)) return;
    // The end of the program waits for a send in flight and its record; once the end has begun,
    // nothing more goes out: the process that follows sends what is left.
    const lifetime::Work in_flight;
    if (lifetime::ending()) return;
    // Gone already (another pass sent it) or unreadable: nothing to tell.
    const auto text = read_file(queue_file);
    if (!text || !utf8::valid(*text)) return;
    const auto pending = Pending::parse(*text);
    if (!pending) {
        (void)remove_file(queue_file);
        return;
    }
    const std::string label = patient_label(pending->shot);
    const Outcome outcome = classify(post(state, state.api_url, pending->clinic_id, pending->shot.to_text(), session));
    const auto removed = outcome.remove ? remove_file(queue_file) : std::expected<void, std::error_code>{};
    record(state, pending->shot.file_name, label, outcome.status, outcome.message);
    if (outcome.announce) notify(state, notification_body(outcome, label));
    if (!removed) remember_sent(state, queue_file, pending->shot, removed.error());
}

void deliver_queue(XrayState& state) {
    remove_sent(state);
    queue_waiting(state);
    http::Session session;
    // One file that fails every time must not hold up the newer shots behind it.
    for (const auto& file : queued_files(state)) {
        if (lifetime::ending()) return;
        guarded("отправка снимка", [&] { deliver(state, file, &session); });
    }
}

void start_retry_loop(XrayState& state) {
    for (;;) {
        if (!wait_for_pass(state)) return;
        guarded("повторная отправка", [&] { deliver_queue(state); });
    }
}

std::expected<void, std::string> flush_queue(XrayState& state) {
    try {
        // The detached thread keeps a reference to state, which must outlive it. Failures inside
        // the pass reach the log, not the caller.
        std::thread([&state] { guarded("отправка очереди", [&] { deliver_queue(state); }); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("не удалось начать отправку очереди: {}", e.what()));
    }
    return {};
}

}  // namespace molarix::xray
