#include "xray/watcher.h"

#include <algorithm>
#include <semaphore>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/image/bmp.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "xray/delivery.h"
#include "xray/dentwin.h"
#include "xray/journal.h"
#include "xray/nanopix.h"
#include "xray/queue.h"
#include "xray/seen.h"
#include "xray/shot.h"
#include "xray/waiting.h"
#include "platform/utf8.h"

namespace molarix::xray {
namespace {

bool extension_is(const std::filesystem::path& path, std::string_view wanted) {
    const std::string ext = path.extension().string();
    // The extra one is the dot that extension() keeps: ".bmp" has four characters, "bmp" three.
    if (ext.size() != wanted.size() + 1 || !utf8::valid(ext)) return false;
    // Just the file's side is folded to lower case, so `wanted` must be given in lower case.
    return std::equal(wanted.begin(), wanted.end(), ext.begin() + 1,
                      [](char w, char c) { return w == (c >= 'A' && c <= 'Z' ? c + 32 : c); });
}

// With separators and ASCII case folded, "D:\Image\Display\1.bmp" becomes "d:/image/display/1.bmp"
// and matches. The slash at each end of the pattern demands whole folder names, so
// "/image/display2/" does not.
bool in_display_folder(const std::filesystem::path& path) {
    std::string s = utf8::lossy(path.string());
    std::replace(s.begin(), s.end(), '\\', '/');
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return s.find("/image/display/") != std::string::npos;
}

// A picture and the patient it belongs to, as either branch finds them.
struct Found {
    std::string last_name;
    std::string first_name;
    std::string sex;
    std::string card;
    std::string stem;
    image::Image picture;
};

// Holds one of the few decoding slots for the time of a decode and its conversion.
struct DecodeSlot {
    // Blocks until a slot is free. Build it in place, as emplace does: a copy would release a slot
    // it had not acquired.
    explicit DecodeSlot(XrayState& state) : slots(state.decode_slots) { slots.acquire(); }
    ~DecodeSlot() { slots.release(); }
    std::counting_semaphore<DECODE_SLOTS>& slots;
};

// The slot is handed to the caller through `slot`, not held here, because the decoded picture
// stays in memory until the caller has encoded it.
std::expected<Found, std::string> read_image(XrayState& state, const XraySettings& settings,
                                             const std::filesystem::path& path, std::optional<DecodeSlot>& slot) {
    if (settings.device == "dentwin") {
        auto patient = read_dentwin(path, state.timing);
        if (!patient) return std::unexpected(std::move(patient.error()));
        // Taken after the patient is read, so that an image still waiting for its patient data
        // does not hold up the decoding of others.
        slot.emplace(state);
        auto picture = image::decode_bmp(path);
        if (!picture) return std::unexpected(fmt::format("чтение BMP: {}", picture.error()));
        return Found{std::move(patient->last_name), std::move(patient->first_name), std::move(patient->sex),
                     std::move(patient->card), std::move(patient->stem), std::move(*picture)};
    }
    // Any device other than "dentwin" is handled as NanoPix from here on.
    auto card = nanopix_card(path);
    if (!card) return std::unexpected(std::move(card.error()));
    auto patient = nanopix_patient(nanopix_database(settings.folder), *card);
    if (!patient) return std::unexpected(std::move(patient.error()));
    // One of the two names is enough; the image is refused when both are empty.
    if (patient->last_name.empty() && patient->first_name.empty())
        return std::unexpected("в NanoPix пустое имя пациента");
    // The pause comes before the slot is taken: two sleeping threads would otherwise block all
    // decoding.
    std::this_thread::sleep_for(state.timing.nanopix_settle);
    slot.emplace(state);
    auto picture = iosm_image(path);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return Found{std::move(patient->last_name), std::move(patient->first_name), std::move(patient->sex),
                 std::move(*card), utf8::lossy(path.stem().string()), std::move(*picture)};
}

std::expected<Shot, std::string> make_shot(XrayState& state, const XraySettings& settings,
                                           const std::filesystem::path& path) {
    // Declared before `found`, so it is destroyed after it: the slot covers the encoding too and
    // is given back once the picture is gone.
    std::optional<DecodeSlot> slot;
    auto found = read_image(state, settings, path, slot);
    if (!found) return std::unexpected(std::move(found.error()));
    Shot shot{.device = settings.device == "dentwin" ? "dentwin" : "nanopix",
              .device_ref = device_ref(found->card),
              .last_name = std::move(found->last_name),
              .first_name = std::move(found->first_name),
              .sex = normalize_sex(found->sex),
              .shot_at = shot_at(path),
              .file_name = std::move(found->stem),
              .jpeg = {}};
    auto jpeg = encode_jpeg(std::move(found->picture));
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    shot.jpeg = std::move(*jpeg);
    return shot;
}

void tell_failure(XrayState& state, const std::filesystem::path& path, const std::string& why) {
    // The patient stays blank, since the failure may have come before the patient was known.
    record(state, utf8::lossy(path.filename().string()), "", "error", why);
    notify(state, fmt::format("Снимок не загружен: {}", why));
}

// The image is given up: the user hears of it, and this thread is done with it.
void give_up(XrayState& state, const std::filesystem::path& path, const std::string& why) {
    tell_failure(state, path, why);
    settle_seen(state, path);
}

void start_image_thread(XrayState& state, const XraySettings& settings, const std::filesystem::path& path) {
    // Marked on the calling thread, before the new one exists, so there is no moment when the
    // image is taken up but not counted as busy. Every way out below has to settle it: process()
    // does so itself, the handlers through give_up().
    mark_seen_busy(state, path);
    try {
        // Settings and path are copied because the detached thread outlives this call. An
        // exception leaving a thread's function would end the program, hence the two handlers
        // inside.
        std::thread([&state, settings, path] {
            try {
                process(state, settings, path);
            } catch (const std::exception& e) {
                give_up(state, path, e.what());
            } catch (...) {
                give_up(state, path, "неизвестная ошибка");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No thread was created, so the busy mark set above has to be settled here.
        give_up(state, path, fmt::format("не удалось начать обработку: {}", e.what()));
    }
}

// Goes by the name alone, without asking the file system; accepts() adds that check.
bool named_like_image(const XraySettings& settings, const std::filesystem::path& path) {
    return settings.device == "dentwin" ? extension_is(path, "bmp") && in_display_folder(path)
                                        : extension_is(path, "iosm");
}

// Once the program has begun to end, the image stays on record for the next start: a shot sent
// now could be sent again by the process that follows.
void take_up(XrayState& state, const XraySettings& settings, const std::filesystem::path& path) {
    if (lifetime::ending()) return;
    if (accepts(settings, path)) start_image_thread(state, settings, path);
    else drop_seen(state, path);
}

void on_trouble(XrayState& state, FolderWatcher::Trouble trouble, const std::string& detail) {
    using enum FolderWatcher::Trouble;
    // These go to the journal without a notification; "ok" marks the cases where watching goes on,
    // "error" those where images may be held up.
    switch (trouble) {
    case RootLost:
        record(state, "", "", "error", fmt::format("папка снимков пропала: {} — снимки не принимаются, пока она не появится", detail));
        break;
    case RootBack:
        record(state, "", "", "ok", fmt::format("папка снимков снова на месте: {} — проверяю снимки, появившиеся за это время", detail));
        break;
    case RootSwapped:
        record(state, "", "", "ok",
               fmt::format("на месте папки снимков теперь другая (подключён диск?): {} — слежу за ней", detail));
        break;
    case Overflow:
        record(state, "", "", "error", "слишком много изменений в папке снимков сразу — просматриваю её заново");
        break;
    case WatchFailed:
        record(state, "", "", "error",
               fmt::format("не удалось следить за папкой {} — пробую снова каждые несколько секунд", detail));
        break;
    }
}

// Only the start of the retry loop counts: a thread that never ran leaves the next start to try.
std::expected<void, std::string> ensure_retry_loop(XrayState& state) {
    // Setting and testing the flag in one atomic step keeps two starts at the same time from
    // launching two loops.
    if (state.retry_started.exchange(true)) return {};
    try {
        std::thread([&state] { start_retry_loop(state); }).detach();
    } catch (const std::system_error& e) {
        state.retry_started = false;
        return std::unexpected(fmt::format("не удалось запустить повторную отправку: {}", e.what()));
    }
    return {};
}

}  // namespace

bool accepts(const XraySettings& settings, const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be queried count as not accepted instead of
    // throwing.
    return named_like_image(settings, path) && std::filesystem::is_regular_file(path, ec);
}

void process(XrayState& state, const XraySettings& settings, const std::filesystem::path& path) {
    auto shot = make_shot(state, settings, path);
    if (!shot) return give_up(state, path, shot.error());
    const auto queued = write_queue_file(state, settings.clinic_id, *shot,
                                         [&](const std::string& name) { note_seen_queue_file(state, path, name); });
    if (!queued) return keep_waiting(state, path, settings.clinic_id, std::move(*shot), queued.error());
    settle_seen(state, path);
    // Queued, the shot is safe: whatever cuts this delivery short, the next pass sends it.
    try {
        deliver(state, *queued);
    } catch (const std::exception& e) {
        log::error("Рентген: {} — отправка прервана: {}", shot->file_name, e.what());
    } catch (...) {
        log::error("Рентген: {} — отправка прервана", shot->file_name);
    }
}

std::string relative_folder(const std::string& folder) {
    return fmt::format("Папка снимков должна быть указана полным путём, а не «{}»", folder);
}

std::expected<void, std::string> start_watcher(XrayState& state, const XraySettings& settings) {
    std::error_code ec;
    if (!settings.folder.empty() && !std::filesystem::path(settings.folder).is_absolute())
        return std::unexpected(relative_folder(settings.folder));
    if (!std::filesystem::is_directory(settings.folder, ec))
        return std::unexpected(fmt::format("Папка не найдена: {}", settings.folder));

    FolderWatcher::Handlers handlers{
        .report = [&state, settings](const FolderWatcher::Batch& batch) {
            for (const auto& path : batch) take_up(state, settings, path);
        },
        .seen = [&state, settings](const std::filesystem::path& path) {
            if (named_like_image(settings, path)) remember_seen(state, path);
        },
        .trouble = [&state](FolderWatcher::Trouble trouble, const std::string& detail) { on_trouble(state, trouble, detail); },
    };
    auto watcher = FolderWatcher::create({.delay = state.timing.debounce, .recheck = state.timing.root_recheck},
                                         std::move(handlers));
    if (!watcher) return std::unexpected(std::move(watcher.error()));
    if (auto watching = (*watcher)->watch_recursive(settings.folder); !watching)
        return std::unexpected(fmt::format("Не удалось следить за папкой: {}", watching.error()));
    if (auto loop = ensure_retry_loop(state); !loop) return std::unexpected(loop.error());

    {
        std::lock_guard lock(state.watcher.mutex);
        state.watcher.value = std::move(*watcher);  // the one replaced stops here, without a wait
    }
    // Seen before the program last ended (or before the last stop) and never queued.
    const auto leftovers = take_leftover_seen(state);
    for (const auto& path : leftovers.given_up)
        tell_failure(state, path, "программа дважды завершилась, пока снимок готовился к отправке — добавьте его вручную");
    for (const auto& path : leftovers.again) take_up(state, settings, path);
    log::info("Рентген: слежу за {} ({})", settings.folder, settings.device);
    return {};
}

void stop_watcher(XrayState& state) {
    // Image threads already started are detached and are not stopped by this.
    std::lock_guard lock(state.watcher.mutex);
    state.watcher.value.reset();  // signalled only: a watcher deep in a walk ends on its own
}

}  // namespace molarix::xray
