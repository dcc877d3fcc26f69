/*
 * Gathers what the Terminal tab shows and replaces the stored admin password. The snapshot copies
 * the live status under its field lock, then reads the sealed files with that lock released. The
 * password change logs in to the terminal first and stores the password only after that succeeds,
 * all under the exclusive lock. The live flag, the journal line and the new cycle follow once that
 * lock is released.
 */
#include "terminal/status.h"

#include <mutex>

#include "build_config.h"

#include "terminal/connect.h"
#include "terminal/journal.h"
#include "terminal/cycle.h"
#include "terminal/exclusive.h"

namespace molarix::terminal {
nlohmann::ordered_json TerminalStatus::to_json() const {
    return {{"paired", paired},
            {"has_password", has_password},
            {"has_push_password", has_push_password},
            {"settings", settings.to_json()},
            {"live", terminal::to_json(live)},
            {"ntp_host", ntp_host}};
}

TerminalStatus status(TerminalState& state) {
    TerminalStatus answer;
    {
        std::lock_guard lock(state.live.mutex);
        answer.live = state.live.value;
    }
    // On the UI thread: never behind a keychain prompt that another thread's read has opened.
    answer.paired = secret_stored(state, Secret::DeviceKey);
    answer.has_password = secret_stored(state, Secret::AdminPassword);
    answer.has_push_password = secret_stored(state, Secret::PushPassword);
    answer.settings = load_settings(state);
    answer.ntp_host = NTP_HOST;
    return answer;
}

std::expected<void, std::string> set_password(TerminalState& state, const std::string& password) {
    // The limit counts bytes, not characters: 32 two-byte Cyrillic letters already fill the 64.
    if (password.empty() || password.size() > PASSWORD_MAX_BYTES) return std::unexpected(ENTER_PASSWORD_TEXT);
    {
        const auto lock = exclusive(state);
        if (!lock) return std::unexpected(lock.error());
        // Read under the lock, since the same record is written back below and must not undo
        // another exchange's save.
        TerminalSettings settings = load_settings(state);
        if (settings.serial.empty()) return std::unexpected("Сначала подключите терминал");
        {
            auto isapi = connect(state, settings, password);
            if (!isapi) return std::unexpected(login_problem(isapi.error()));
        }
        if (auto saved = save_secret(state, Secret::AdminPassword, password); !saved) return std::unexpected(saved.error());
        if (auto saved = save_settings(state, settings); !saved) return std::unexpected(saved.error());
    }
    // Cleared before kick, so that the new cycle starts with the refusal flag down.
    with_live(state, [](Live& live) { live.auth_failed = false; });
    record(state, "ok", "пароль терминала обновлён");
    kick(state);
    return {};
}

}  // namespace molarix::terminal
