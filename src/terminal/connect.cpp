#include "terminal/connect.h"

#include "terminal/discovery.h"

namespace molarix::terminal {
namespace {

// A first https contact of a terminal that has no pin yet (paired over http, or paired before
// pins were kept) takes the key it showed.
void keep_scheme_and_pin(TerminalSettings& settings, const Isapi& isapi) {
    settings.scheme = isapi.scheme();
    if (isapi.scheme() == "https" && settings.tls_pin.empty()) settings.tls_pin = isapi.peer_pin();
}

}  // namespace

TlsPolicy tls_policy(const TerminalSettings& settings) {
    return TlsPolicy{settings.tls_pin, settings.scheme == "https"};
}

std::expected<Isapi, IsapiError> connect(const TerminalState& state, TerminalSettings& settings,
                                         const std::string& password) {
    const auto saved = lan_address(settings.ip);
    // What the saved address said when it answered but could not be used safely: told to the
    // user when no other address gives the terminal, rather than a plain "not answering".
    IsapiError outcome = IsapiError::unreachable();
    if (saved) {
        auto opened = Isapi::open(*saved, settings.scheme, password, tls_policy(settings));
        if (!opened && opened.error().kind == IsapiError::Kind::Auth) return std::unexpected(opened.error());
        if (!opened && (opened.error().kind == IsapiError::Kind::CertChanged ||
                        opened.error().kind == IsapiError::Kind::Unsupported))
            outcome = opened.error();
        if (opened && same_serial(opened->info.serial, settings.serial)) {
            keep_scheme_and_pin(settings, opened->isapi);
            return std::move(opened->isapi);
        }
    }

    for (const auto& device : discover(saved)) {
        const bool candidate = same_serial(device.serial, settings.serial) || same_mac(device.mac, settings.mac) ||
                               same_mac(device.mac, settings.sadp_mac);
        if (!candidate) continue;
        const auto ip = lan_address(device.ip);
        if (!ip || (saved && *ip == *saved)) continue;
        auto opened = Isapi::open(*ip, settings.scheme, password, tls_policy(settings));
        if (!opened) return std::unexpected(opened.error());
        if (!same_serial(opened->info.serial, settings.serial)) continue;
        settings.ip = device.ip;
        settings.sadp_mac = device.mac;
        keep_scheme_and_pin(settings, opened->isapi);
        (void)save_settings(state, settings);  // the terminal is reached either way; the next save retries
        return std::move(opened->isapi);
    }
    return std::unexpected(outcome);
}

std::expected<Session, std::string> open_saved(const TerminalState& state) {
    TerminalSettings settings = load_settings(state);
    if (settings.serial.empty()) return std::unexpected("Сначала подключите терминал");
    const auto password = load_secret(state, Secret::AdminPassword);
    if (!password) return std::unexpected("Введите пароль admin терминала");
    auto isapi = connect(state, settings, *password);
    if (!isapi) return std::unexpected(login_problem(isapi.error()));
    return Session{std::move(*isapi), std::move(settings)};
}

std::string login_problem(const IsapiError& error) {
    if (error.kind == IsapiError::Kind::Auth)
        return "Терминал не принял пароль admin. Проверьте пароль: после нескольких ошибок терминал временно "
               "блокирует вход";
    return "Не удалось связаться с терминалом: " + error.text();
}

}  // namespace molarix::terminal
