#include "xray/waiting.h"

#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/utf8.h"
#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/seen.h"
#include "xray/text.h"

namespace molarix::xray {
namespace {

// Room a queue file needs besides its shot's JPEG text: the patient's fields and the file system's
// own blocks.
constexpr std::size_t QUEUE_FILE_MARGIN = 64 * 1024;
constexpr std::size_t NAMES_SHOWN = 5;

bool for_lack_of_room(std::error_code error) { return error == std::errc::no_space_on_device; }

// Free bytes on the disk that holds the queue folder, or the nearest of its parents that exists.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
    for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
        struct statvfs fs{};
        // A disk out of inodes has no room whatever its free blocks say.
        if (::statvfs(at.c_str(), &fs) == 0)
            return fs.f_files > 0 && fs.f_favail == 0 ? 0 : static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::string listed(const std::vector<std::filesystem::path>& images) {
    std::string names;
    for (std::size_t i = 0; i < images.size() && i < NAMES_SHOWN; ++i) {
        if (i > 0) names += ", ";
        names += utf8::lossy(images[i].filename().string());
    }
    if (images.size() > NAMES_SHOWN) names += fmt::format(" и ещё {}", images.size() - NAMES_SHOWN);
    return names;
}

// The most a waiting shot needs, for those that wait for room; 0 when none does.
std::size_t room_needed(XrayState& state) {
    std::size_t need = 0;
    std::lock_guard lock(state.waiting.mutex);
    for (const auto& kept : state.waiting.value)
        if (for_lack_of_room(kept.error)) need = std::max(need, kept.shot.jpeg.size() + QUEUE_FILE_MARGIN);
    return need;
}

}  // namespace

void keep_waiting(XrayState& state, const std::filesystem::path& image, const std::string& clinic_id, Shot shot,
                  std::error_code error) {
    const std::string name = shot.file_name;
    const std::string label = patient_label(shot);
    bool first = false;
    bool held = false;
    {
        std::lock_guard lock(state.waiting.mutex);
        auto& waiting = state.waiting.value;
        first = waiting.empty();
        std::size_t bytes = shot.jpeg.size();
        for (const auto& kept : waiting) bytes += kept.shot.jpeg.size();
        if (bytes <= WAITING_BYTES) {
            waiting.push_back({image, clinic_id, std::move(shot), error});
            held = true;
        }
    }
    seen_waits(state, image, held);
    const std::string reason = text::disk_reason(error);
    record(state, name, label, "error",
           fmt::format("не удалось сохранить снимок в очередь: {} — {}", reason,
                       held ? "снимок ждёт, повторю через минуту" : "снимок будет прочитан снова при следующем запуске"));
    if (first) notify(state, fmt::format("Снимки ждут отправки: не удалось сохранить их в очередь — {}", reason));
    if (held && for_lack_of_room(error)) {
        std::lock_guard wake(state.retry_wake.mutex);
        state.retry_wake.asked = true;
        state.retry_wake.wake.notify_all();
    }
}

void queue_waiting(XrayState& state) {
    std::vector<WaitingShot> taken;
    {
        std::lock_guard lock(state.waiting.mutex);
        taken.swap(state.waiting.value);
    }
    if (taken.empty()) return;
    std::vector<WaitingShot> still;
    for (auto& kept : taken) {
        const auto queued = write_queue_file(state, kept.clinic_id, kept.shot,
                                             [&](const std::string& name) { note_seen_queue_file(state, kept.image, name); });
        if (queued) {
            settle_seen(state, kept.image);
            log::info("Рентген: {} — снимок сохранён в очередь", kept.shot.file_name);
            continue;
        }
        kept.error = queued.error();
        seen_waits(state, kept.image, true);
        still.push_back(std::move(kept));
    }
    std::lock_guard lock(state.waiting.mutex);
    auto& waiting = state.waiting.value;
    // Older than any that started to wait meanwhile.
    waiting.insert(waiting.begin(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
}

bool waits_for_room(XrayState& state) { return room_needed(state) > 0; }

bool room_for_waiting(XrayState& state) {
    const std::size_t need = room_needed(state);
    if (need == 0) return false;
    const auto room = free_bytes(queue_dir(state));
    return room && *room >= need;
}

void before_exit(XrayState& state) {
    flush_seen(state);
    if (!seen_unwritten(state)) return;  // what is not queued yet is on record for the next start
    queue_waiting(state);
    auto left = wait_seen_settled(state, state.timing.end_wait);
    if (!left.empty()) {
        queue_waiting(state);
        left = wait_seen_settled(state, std::chrono::milliseconds{0});
    }
    if (left.empty()) return;
    const std::string names = listed(left);
    log::warn("Рентген: снимки не сохранены до выхода из программы: {}", names);
    notify(state, fmt::format("Снимки не сохранены до выхода из программы и могут потеряться: {}. Они остались в "
                              "папке аппарата — добавьте их в карточки вручную",
                              names));
}

}  // namespace molarix::xray
