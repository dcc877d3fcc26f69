#include "terminal/pairing.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/log.h"
#include "terminal/backfill.h"
#include "terminal/buttons.h"
#include "terminal/clock.h"
#include "terminal/connect.h"
#include "terminal/discovery.h"
#include "terminal/exclusive.h"
#include "terminal/isapi.h"
#include "terminal/journal.h"
#include "terminal/push.h"
#include "terminal/server.h"
#include "terminal/settings.h"
#include "terminal/users.h"

namespace molarix::terminal {
namespace {

// Counted in bytes, so a password with non-ASCII letters reaches the limit with fewer characters.
constexpr std::size_t MAX_PASSWORD_BYTES = 64;

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (requires { to_json(*value); }) return to_json(*value);
    else return *value;
}

// The caller must hold the exclusive lock. The order matters: the terminal is proven reachable and
// readable before the code is used on the server, and nothing is saved until the server has
// agreed.
std::expected<PairOutcome, std::string> pair_locked(TerminalState& state, const std::string& code, net::Ipv4 ip,
                                                    const std::string& address, const std::string& password) {
    auto opened = Isapi::open(ip, "https", password);
    if (!opened) return std::unexpected(login_problem(opened.error()));
    Isapi& isapi = opened->isapi;
    const DeviceInfo& device = opened->info;

    // Read before pairing because pair_on_server takes this serial number; an unreadable journal
    // stops here, with the code not yet used.
    const auto newest = last_serial(isapi, 0);
    if (!newest) return std::unexpected("Не удалось прочитать журнал терминала: " + newest.error().text());
    auto paired = pair_on_server(state, code, device, *newest);
    if (!paired) return std::unexpected(std::move(paired.error()));

    using Sealed = std::pair<Secret, std::string_view>;
    // Secrets go first, so settings naming the new terminal are not stored unless its keys are.
    // The views point into paired and password, which both outlive the loop.
    for (const auto& [kind, secret] : {Sealed{Secret::DeviceKey, paired->device_key},
                                       Sealed{Secret::AdminPassword, password},
                                       Sealed{Secret::PushPassword, paired->push.password}})
        if (auto saved = save_secret(state, kind, secret); !saved) return std::unexpected(std::move(saved.error()));

    TerminalSettings settings;
    settings.terminal_id = paired->terminal_id;
    settings.name = device.name;
    settings.model = device.model;
    settings.serial = device.serial;
    settings.mac = device.mac;
    // The settings object is built anew, so this value is carried over from the stored settings,
    // which have to be read before the save below replaces them.
    settings.sadp_mac = load_settings(state).sadp_mac;
    settings.firmware = device.firmware;
    settings.ip = address;
    settings.scheme = isapi.scheme();
    settings.tls_pin = isapi.peer_pin();
    settings.push_host = paired->push.host;
    settings.push_port = paired->push.port;
    settings.push_path = paired->push.path;
    settings.push_protocol = paired->push.protocol;
    settings.push_user = paired->push.user;
    // Saved before the push setup, so a terminal that refuses the push settings is still paired.
    if (auto saved = save_settings(state, settings); !saved) return std::unexpected(std::move(saved.error()));
    log::info("Терминал: подключён к клинике ({}, {})", log::printable(settings.model), address);

    PairOutcome outcome;
    outcome.name = device.name;
    if (auto written = write_push(isapi, paired->push)) outcome.push_applied = true;
    else outcome.push_error = std::move(written.error());
    // Second save of the same settings, now with the result of the push setup.
    settings.push_applied = outcome.push_applied;
    if (auto saved = save_settings(state, settings); !saved) return std::unexpected(std::move(saved.error()));

    // The sync time is set only on success; after a failure it keeps its earlier value and
    // outcome.users stays empty.
    if (const auto sent = sync_users(state, isapi)) {
        std::lock_guard lock(state.last_users_sync.mutex);
        state.last_users_sync.value = std::chrono::steady_clock::now();
        outcome.users = *sent;
    }
    if (auto clock = read_clock(isapi)) outcome.clock = std::move(*clock);
    if (auto buttons = read_buttons(isapi)) outcome.buttons = std::move(*buttons);

    // Starts from a default Live, so flags and errors of the previous pairing do not carry over.
    // The journal is the exception and has to be moved out before live is overwritten.
    with_live(state, [&](Live& live) {
        Live fresh;
        fresh.journal = std::move(live.journal);
        fresh.reachable = true;
        fresh.last_contact = now_label();
        fresh.clock = outcome.clock;
        fresh.buttons = outcome.buttons;
        fresh.users = outcome.users;
        live = std::move(fresh);
    });
    {
        // Backfill notes belong to the previous pairing, so they start again from the default.
        std::lock_guard lock(state.backfill.mutex);
        state.backfill.value = BackfillMemo{};
    }
    return outcome;
}

}  // namespace

nlohmann::ordered_json to_json(const PairOutcome& outcome) {
    return {{"name", outcome.name},
            {"push_applied", outcome.push_applied},
            {"push_error", outcome.push_error},
            {"users", optional_json(outcome.users)},
            {"clock", optional_json(outcome.clock)},
            {"buttons", optional_json(outcome.buttons)}};
}

// Keeps ASCII letters and digits and drops the rest, so "ab12-cd34" becomes "AB12CD34". The length
// is checked after that, which lets a code be typed with dashes or blanks.
std::expected<std::string, std::string> clean_code(std::string_view typed) {
    std::string code;
    for (const char c : typed) {
        if (c >= 'a' && c <= 'z') code.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code.push_back(c);
    }
    if (code.size() != 8) return std::unexpected("Код подключения — 8 символов");
    return code;
}

std::expected<PairOutcome, std::string> pair_terminal(TerminalState& state, std::string_view code, std::string_view ip,
                                                      const std::string& password) {
    const auto cleaned = clean_code(code);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (password.empty() || password.size() > MAX_PASSWORD_BYTES)
        return std::unexpected("Введите пароль admin терминала");
    const auto address = lan_address(ip);
    if (!address) return std::unexpected("Укажите адрес терминала в локальной сети, например 192.168.1.108");

    // Before the terminal or the server is asked anything: a pairing that cannot keep its key
    // would spend the clinic's code for nothing. Outside the lock, since the keychain may be
    // waiting for the user to unlock it.
    if (auto storable = check_storage(state); !storable) {
        log::warn("Терминал: подключение не начато: {}", log::printable(storable.error()));
        return std::unexpected(std::move(storable.error()));
    }
    std::expected<PairOutcome, std::string> outcome;
    {
        auto held = exclusive(state);
        if (!held) return std::unexpected(std::move(held.error()));
        outcome = pair_locked(state, *cleaned, *address, address->text(), password);
    }
    if (!outcome) {
        log::warn("Терминал: подключение не удалось: {}", log::printable(outcome.error()));
        return outcome;
    }
    record(state, "ok", "терминал подключён: " + (outcome->name.empty() ? std::string("без названия") : outcome->name));
    if (!outcome->push_error.empty())
        record(state, "error", "отправка событий не записана в терминал: " + outcome->push_error);
    autostart(state);
    return outcome;
}

}  // namespace molarix::terminal
