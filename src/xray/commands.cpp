#include "xray/commands.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "credentials/protect.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/utf8.h"
#include "xray/delivery.h"
#include "xray/exchange.h"
#include "xray/files.h"
#include "xray/journal.h"
#include "xray/nanopix.h"
#include "xray/queue.h"
#include "xray/text.h"
#include "xray/watcher.h"

namespace molarix::xray {
namespace {

// A switch waits this long for one under way (a watcher start walks the whole folder).
constexpr auto SWITCH_WAIT = std::chrono::seconds(10);

using SwitchLock = std::unique_lock<std::timed_mutex>;

// The switch's turn: held while it takes effect, or the text that refuses it.
std::expected<SwitchLock, std::string> switch_turn(XrayState& state, std::uint64_t asked) {
    SwitchLock lock(state.switching.mutex, SWITCH_WAIT);
    if (!lock.owns_lock()) return std::unexpected("Рентген ещё переключается — повторите через несколько секунд");
    if (asked < state.switching.newest)
        return std::unexpected("Рентген не переключён: после этого запроса отправку уже переключили снова");
    state.switching.newest = asked;
    return lock;
}

// Files the pairing writes afterwards: a code the server honours once is spent only when they can
// be kept.
std::expected<void, std::string> ready_to_pair(const XrayState& state) {
    const auto probe = xray_dir(state) / ".pairing-check";
    auto written = make_private_dir(xray_dir(state));
    if (written) written = replace_file(probe, "");
    if (!written)
        return std::unexpected(fmt::format("Подключение не начато: не удаётся записать в папку {} — {}. Код не потрачен",
                                           xray_dir(state).string(), text::disk_reason(written.error())));
    (void)remove_file(probe);
    if (auto sealing = keychain::can_seal(); !sealing)
        return std::unexpected(
            fmt::format("Подключение не начато: не удаётся зашифровать ключ подключения — {}. Код не потрачен", sealing.error()));
    return {};
}

}  // namespace

nlohmann::ordered_json XrayStatus::to_json() const {
    auto entries = nlohmann::ordered_json::array();
    // The namespace is needed: inside this member the plain name would find the member itself.
    for (const auto& entry : journal) entries.push_back(xray::to_json(entry));
    return {{"running", running}, {"queued", queued}, {"journal", std::move(entries)}};
}

// Keeps only Latin letters and digits, so "ab12-cd 34" becomes "AB12CD34". Look-alike Cyrillic
// letters are dropped too, which leaves the code short and refuses it.
std::expected<std::string, std::string> normalize_code(std::string_view code) {
    std::string kept;
    for (const char c : code) {
        if (c >= 'a' && c <= 'z') kept.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept.push_back(c);
    }
    if (kept.size() != 8) return std::unexpected("Код подключения — 8 символов");
    return kept;
}

// Trimmed before it is cut, so outer blanks do not use up the limit. The cut counts code points,
// so it cannot split a multi-byte character.
std::string computer_label(std::string_view label) {
    const std::string trimmed = text::trim(utf8::lossy(label));
    auto points = utf8::decode(trimmed).value_or(std::u32string());
    if (points.size() > LABEL_LIMIT) points.resize(LABEL_LIMIT);
    return utf8::encode(points);
}

bool paired(const XrayState& state) { return load_device_key(state).has_value(); }

// The two locks are taken one after the other, never together, and the queue is counted with
// neither held, so the three parts may come from slightly different moments.
XrayStatus status(XrayState& state) {
    XrayStatus s;
    {
        std::lock_guard lock(state.journal.mutex);
        s.journal.assign(state.journal.value.begin(), state.journal.value.end());
    }
    {
        std::lock_guard lock(state.watcher.mutex);
        s.running = state.watcher.value != nullptr;
    }
    s.queued = queued_files(state).size();
    return s;
}

std::expected<XraySettings, std::string> disable(XrayState& state, std::uint64_t asked) {
    const auto turn = switch_turn(state, asked);
    if (!turn) return std::unexpected(turn.error());
    stop_watcher(state);
    XraySettings settings = load_settings(state);
    settings.enabled = false;
    if (auto saved = save_settings(state, settings); !saved) return std::unexpected(saved.error());
    log::info("Рентген: выключен");
    announce_change();
    return settings;
}

std::expected<void, std::string> retry_now(XrayState& state) { return flush_queue(state); }

std::optional<std::string> pick_folder(const XrayState& state) {
    return shell::pick_folder(std::nullopt, load_settings(state).folder);
}

std::expected<XraySettings, std::string> enable(XrayState& state, const std::string& api_url, const XraySettings& wanted,
                                                std::uint64_t asked) {
    if (wanted.device != "dentwin" && wanted.device != "nanopix") return std::unexpected("Выберите аппарат");
    std::error_code ec;
    if (!wanted.folder.empty() && !std::filesystem::path(wanted.folder).is_absolute())
        return std::unexpected(relative_folder(wanted.folder));
    if (!std::filesystem::is_directory(wanted.folder, ec))
        return std::unexpected("Выберите папку снимков аппарата");
    if (wanted.device == "nanopix" && !std::filesystem::exists(std::filesystem::symlink_status(nanopix_database(wanted.folder), ec)))
        return std::unexpected("В этой папке нет базы NanoPix (database\\NanoPix.db3)");
    const XraySettings stored = load_settings(state);
    if (!paired(state) || stored.clinic_id.empty())
        return std::unexpected("Сначала подключите компьютер к клинике кодом из Molarix");
    const auto check = check_clinic_blocking(state, api_url, stored.clinic_id);
    if (!check) return std::unexpected(check.error());

    const XraySettings settings{.enabled = true,
                                .clinic_id = stored.clinic_id,
                                .clinic_name = check->clinic_name.empty() ? stored.clinic_name : check->clinic_name,
                                .device = wanted.device,
                                .folder = wanted.folder};
    const auto turn = switch_turn(state, asked);
    if (!turn) return std::unexpected(turn.error());
    stop_watcher(state);
    if (auto started = start_watcher(state, settings); !started) return std::unexpected(started.error());
    if (auto saved = save_settings(state, settings); !saved) return std::unexpected(saved.error());
    announce_change();
    return settings;
}

std::expected<std::string, std::string> pair(XrayState& state, const std::string& api_url, std::string_view code,
                                             std::string_view label) {
    const auto normalized = normalize_code(code);
    if (!normalized) return std::unexpected(normalized.error());
    if (auto ready = ready_to_pair(state); !ready) return std::unexpected(ready.error());
    const auto paired_with = pair_blocking(state, api_url, *normalized, computer_label(label));
    if (!paired_with) return std::unexpected(paired_with.error());
    if (auto saved = save_device_key(state, paired_with->device_key); !saved) return std::unexpected(saved.error());
    XraySettings settings = load_settings(state);
    settings.clinic_id = paired_with->clinic_id;
    settings.clinic_name = paired_with->clinic_name;
    if (auto saved = save_settings(state, settings); !saved) return std::unexpected(saved.error());
    log::info("Рентген: компьютер подключён к клинике");
    announce_change();
    // The pairing itself stands; the queue then waits for the next pass, and the journal says why.
    if (auto flushing = flush_queue(state); !flushing) record(state, "", "", "error", flushing.error());
    return paired_with->clinic_name;
}

}  // namespace molarix::xray
