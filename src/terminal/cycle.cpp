/*
 * Does one pass of the bridge's background work: ask the server for its state, open the terminal,
 * run the terminal jobs, then report a heartbeat. The server call and the opening of the terminal
 * may each end the pass early, so the later steps can rely on both having succeeded. Results go
 * into `state.live` in short `with_live` updates that make no network calls. Both the periodic
 * loop and the one-off threads enter through the same guarded function, which takes the exclusive
 * hold for the whole pass.
 */
#include "terminal/cycle.h"

#include <thread>

#include <fmt/format.h>

#include "platform/lifetime.h"
#include "platform/log.h"
#include "terminal/backfill.h"
#include "terminal/buttons.h"
#include "terminal/clock.h"
#include "terminal/connect.h"
#include "terminal/exclusive.h"
#include "terminal/journal.h"
#include "terminal/push.h"
#include "terminal/server.h"
#include "terminal/settings.h"
#include "terminal/users.h"

namespace molarix::terminal {
namespace {

constexpr const char* AUTH_STOPPED_TEXT = "терминал не принял пароль admin — введите пароль заново, пока опрос остановлен";

// Returns a copy made under the lock, so the caller keeps no reference into the shared status. The
// field is chosen by a member pointer, such as `&Live::auth_failed`.
template <class T>
T live_value(TerminalState& state, T Live::*field) {
    std::lock_guard lock(state.live.mutex);
    return state.live.value.*field;
}

// The state call. False when the cycle stops here.
bool state_call(TerminalState& state, nlohmann::json& answer) {
    auto reply = server(state, "attendance_terminal_state", nlohmann::json::object());
    if (!reply && reply.error().kind == ServerError::Kind::Revoked) {
        bool was_revoked = false;
        // Sets the flag and fetches its old value in one update, so the journal gets one line when
        // access is first revoked and not one per minute. A later successful call clears the flag,
        // and a new revocation is journaled again.
        with_live(state, [&](Live& live) { was_revoked = std::exchange(live.revoked, true); });
        if (!was_revoked) record(state, "error", REVOKED_TEXT);
        return false;
    }
    if (!reply) {
        // Any other failure leaves `revoked` as it was: only a successful reply clears it.
        with_live(state, [&](Live& live) {
            live.server_online = false;
            live.last_error = reply.error().text();
        });
        return false;
    }
    with_live(state, [](Live& live) {
        live.server_online = true;
        live.revoked = false;
    });
    answer = std::move(*reply);
    return true;
}

// Opens the terminal; nothing when the cycle stops here (the heartbeat is sent then).
std::optional<Isapi> reach_terminal(TerminalState& state, TerminalSettings& settings) {
    const auto password = load_secret(state, Secret::AdminPassword);
    // Without a usable password the terminal is left alone: repeated wrong ones lock its login.
    if (!password || live_value(state, &Live::auth_failed)) {
        (void)heartbeat(state, "", false, settings.ip);
        return std::nullopt;
    }
    auto isapi = connect(state, settings, *password);
    if (!isapi && isapi.error().kind == IsapiError::Kind::Auth) {
        // `auth_failed` stops the following cycles before they connect, so a refused password is
        // not tried again every minute. The terminal counts as reachable because it did answer, if
        // only to refuse.
        with_live(state, [](Live& live) {
            live.auth_failed = true;
            live.reachable = true;
        });
        record(state, "error", AUTH_STOPPED_TEXT);
        (void)heartbeat(state, "", false, settings.ip);
        return std::nullopt;
    }
    if (!isapi) {
        const std::string text = isapi.error().text();
        bool was_lost = false;
        with_live(state, [&](Live& live) {
            // The old value must be read before it is overwritten: a terminal that stays away for
            // ten cycles then gives one journal line, not ten. The error text is still refreshed
            // each time.
            was_lost = live.reachable == false;
            live.reachable = false;
            live.last_error = text;
        });
        if (!was_lost) record(state, "error", fmt::format("{} ({}), ищу его снова каждую минуту", text, settings.ip));
        (void)heartbeat(state, "", false, settings.ip);
        return std::nullopt;
    }
    bool was_lost = false;
    with_live(state, [&](Live& live) {
        was_lost = live.reachable == false;
        live.reachable = true;
        live.last_contact = now_label();
        live.last_error.clear();
    });
    if (was_lost) record(state, "ok", fmt::format("терминал снова на связи ({})", settings.ip));
    return std::move(*isapi);
}

// Once per process: the terminal still posts its events where pairing told it to.
void check_push_target(TerminalState& state, Isapi& isapi, const TerminalSettings& settings) {
    // The order of the two tests matters. While `push_applied` is false the flag is not touched,
    // so the check can still run in a later cycle, once pairing has set the push up.
    if (!settings.push_applied || PUSH_CHECKED.exchange(true)) return;
    const auto password = load_secret(state, Secret::PushPassword);
    if (!password) return;
    const PushConfig expected = saved_push(settings, *password);
    const auto list = isapi.call_for("GET", HTTP_HOSTS_PATH);
    if (!list) {
        // Clearing the flag lets the next cycle try again; a failed write below does the same.
        PUSH_CHECKED.store(false);
        return;
    }
    for (const auto& entry : parse_http_hosts(*list)) {
        // Only the entry with id "1" is compared. If it differs, or the list has no such entry,
        // control leaves the loop and the expected target is written.
        if (entry.id != "1") continue;
        if (push_matches(entry, expected)) return;
        break;
    }
    if (auto written = write_push(isapi, expected); !written) {
        PUSH_CHECKED.store(false);
        record(state, "error", "отправку событий не удалось перевести на ключ: " + written.error());
        return;
    }
    record(state, "ok", "отправка событий переведена на ключ терминала");
}

// A field left empty means "nothing new in this pass", and the value already in the live status
// then stays.
struct Hourly {
    std::optional<ButtonsCheck> buttons;
    std::optional<std::uint64_t> users;
};

Hourly hourly_check(TerminalState& state, Isapi& isapi, const CycleClock& clock) {
    {
        std::lock_guard lock(state.last_users_sync.mutex);
        const auto& last = state.last_users_sync.value;
        // An empty `last` means no sync has succeeded yet, so one is due. The comparison is
        // strict: at 3599 s the work is skipped, at 3600 s it runs. The lock ends with this block
        // and is not held during the requests below.
        if (last && clock.now() - *last < USERS_SYNC_INTERVAL) return {};
    }
    Hourly found;
    if (auto buttons = read_buttons(isapi)) found.buttons = std::move(*buttons);
    // The time is stored only after a successful sync, so a failed one is repeated in the next
    // cycle, along with the button check, instead of an hour later.
    if (const auto sent = sync_users(state, isapi)) {
        std::lock_guard lock(state.last_users_sync.mutex);
        state.last_users_sync.value = clock.now();
        found.users = *sent;
    }
    return found;
}

void cycle_with_lock(TerminalState& state, const CycleClock& clock) {
    TerminalSettings settings = load_settings(state);
    // Without a device key or a serial there is no pairing to serve, so the pass ends before any
    // network use, heartbeat included.
    if (!load_secret(state, Secret::DeviceKey) || settings.serial.empty()) return;

    nlohmann::json answer;
    if (!state_call(state, answer)) return;
    auto isapi = reach_terminal(state, settings);
    if (!isapi) return;

    check_push_target(state, *isapi, settings);
    auto clock_check = read_clock(*isapi);
    // Counted from the server's answer before the backfill, so gaps filled in this pass still show
    // until the next state call.
    const std::size_t gaps = parse_gaps(answer).size();
    const std::uint64_t sent = backfill_pass(state, *isapi, answer);
    auto hourly = hourly_check(state, *isapi, clock);

    const auto beat = heartbeat(state, clock_check ? clock_check->terminal_time : "", true, settings.ip);
    // Stays false unless the heartbeat succeeded and its reply is an object holding a boolean
    // `clockSkewWarn`; reading another JSON type as bool would throw.
    bool skew_warn = false;
    if (beat && beat->is_object())
        if (const auto it = beat->find("clockSkewWarn"); it != beat->end() && it->is_boolean()) skew_warn = it->get<bool>();
    (void)save_settings(state, settings);

    with_live(state, [&](Live& live) {
        // A failed clock read clears the old reading rather than leaving a stale one on show,
        // while users and buttons keep their last values. The move must come after the heartbeat,
        // which still needs `terminal_time`.
        live.clock = clock_check ? std::optional(std::move(*clock_check)) : std::nullopt;
        live.clock_skew_warn = skew_warn;
        live.gaps = gaps;
        if (sent > 0) live.last_backfill = now_label();
        if (hourly.users) live.users = hourly.users;
        if (hourly.buttons) live.buttons = std::move(hourly.buttons);
    });
}

}  // namespace

const CycleClock& real_cycle_clock() {
    // Never destroyed: the cycle thread is still sleeping in it while the program exits.
    static const CycleClock& clock = *new CycleClock{[] { return std::chrono::steady_clock::now(); },
                                                     [](std::chrono::seconds wait) { return lifetime::sleep_for(wait); }};
    return clock;
}

// No exception may leave this function: on the detached thread started by kick() it would end the
// whole program. `held` lives inside the try block, so the exclusive hold is given up before
// `in_flight` ends.
void cycle(TerminalState& state, const CycleClock& clock) {
    if (lifetime::ending()) return;
    const lifetime::Work in_flight;
    try {
        auto held = exclusive(state);
        if (!held) {
            log::warn("Терминал: цикл пропущен: {}", held.error());
            return;
        }
        cycle_with_lock(state, clock);
    } catch (const std::exception& e) {
        log::error("Терминал: цикл прерван: {}", e.what());
    } catch (...) {
        log::error("Терминал: цикл прерван");
    }
}

// A false from `sleep` ends the loop, also during the first delay, in which case no cycle runs at
// all.
void run_cycles(TerminalState& state, const CycleClock& clock) {
    if (!clock.sleep(FIRST_CYCLE_DELAY)) return;
    do {
        cycle(state, clock);
    } while (clock.sleep(CYCLE_PAUSE));
}

// The count goes up before the thread starts, so it already covers the new cycle when this
// function returns. If the thread cannot be started, the catch block takes the count back. The
// thread is detached and holds `state` by reference, so `state` must outlive it.
void kick(TerminalState& state) {
    state.one_off_cycles.fetch_add(1);
    try {
        std::thread([&state] {
            cycle(state);
            state.one_off_cycles.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        state.one_off_cycles.fetch_sub(1);
        log::error("Терминал: внеочередной цикл не запущен: {}", e.what());
    }
}

}  // namespace molarix::terminal
