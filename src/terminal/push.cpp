#include "terminal/push.h"

#include <fmt/format.h>

#include "terminal/exclusive.h"
#include "terminal/journal.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

// The trailing 1 is the same entry number that http_host_xml writes as the id and entry_one looks
// for, so the three must change together.
constexpr std::string_view ENTRY_PATH = "/ISAPI/Event/notification/httpHosts/1";
constexpr std::string_view ENTRY = "HttpHostNotification";

// Folds ASCII letters only: 'A' is 65, plus 32 gives 97, 'a'. Other bytes, including those of
// UTF-8 sequences, must be equal as they stand.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::uint16_t> port_of(const std::optional<std::string>& text) {
    // Five digits at most keep the value within 99999, so the sum below cannot overflow. "65535"
    // passes, while "65536", "-1" and an empty text give nothing.
    if (!text || text->empty() || text->size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Every start tag of an entry, with or without attributes (the list's own tag is not one).
std::size_t entry_start_tags(std::string_view xml) {
    std::size_t count = 0;
    const std::string open = fmt::format("<{}", ENTRY);
    for (auto at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        // The character after the name tells an entry from the list's own tag:
        // "<HttpHostNotification>" counts, "<HttpHostNotificationList" goes on with 'L' and does
        // not.
        const auto next = at + open.size();
        if (next < xml.size() && std::string_view(" \t\r\n/>").find(xml[next]) != std::string_view::npos) ++count;
    }
    return count;
}

// The target as it goes into the terminal and comes back: the terminal trims the blanks around
// what it stores, so a blank the CRM left around a value would never read back.
PushConfig as_written(PushConfig push) {
    push.host = std::string(xml_trim(push.host));
    push.path = std::string(xml_trim(push.path));
    push.protocol = std::string(xml_trim(push.protocol));
    return push;
}

// The pointer leads into the given vector, so it holds only while that vector lives unchanged.
// Null means the list has no entry with id 1.
const HttpHost* entry_one(const std::vector<HttpHost>& entries) {
    for (const auto& e : entries)
        if (e.id == "1") return &e;
    return nullptr;
}

}  // namespace

// The password comes separately because the settings file does not hold it. The values follow the
// field order of PushConfig, where the port is last.
PushConfig saved_push(const TerminalSettings& settings, std::string password) {
    return PushConfig{settings.push_host, settings.push_path, settings.push_protocol, settings.push_user,
                      std::move(password), settings.push_port};
}

std::vector<HttpHost> parse_http_hosts(std::string_view xml) {
    std::vector<HttpHost> entries;
    for (const auto block : xml_blocks(xml, ENTRY)) {
        // A missing tag becomes an empty text and a missing or bad port becomes 0, so each block
        // yields exactly one entry. http_host_list_xml pairs blocks and entries by index and
        // depends on this.
        auto field = [&](const char* tag) { return xml_tag(block, tag).value_or(""); };
        entries.push_back(HttpHost{field("id"), field("protocolType"), field("parameterFormatType"),
                                   field("addressingFormatType"), field("hostName"), field("ipAddress"), field("url"),
                                   field("httpAuthenticationMethod"), field("userName"),
                                   port_of(xml_tag(block, "portNo")).value_or(0)});
    }
    return entries;
}

std::string url_part(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, so that bytes above 127 format as two hex digits and not as negative numbers:
        // "й" is D0 B9 and becomes "%D0%B9", a space becomes "%20".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

std::string push_url(const PushConfig& push) {
    // The path goes in as given. Encoding the account keeps a '&' or '=' inside a password from
    // being taken for the start of another parameter.
    return fmt::format("{}?u={}&k={}", push.path, url_part(push.user), url_part(push.password));
}

std::expected<std::string, std::string> http_host_xml(const PushConfig& push, std::string_view parameter_format_type,
                                                      bool alone) {
    const PushConfig target = as_written(push);
    const auto elements = xml_elements({{"id", "1"},
                                        {"url", push_url(target)},
                                        {"protocolType", target.protocol},
                                        {"parameterFormatType", parameter_format_type},
                                        {"addressingFormatType", "hostname"},
                                        {"hostName", target.host},
                                        {"portNo", std::to_string(target.port)},
                                        {"userName", ""},
                                        {"password", ""},
                                        {"httpAuthenticationMethod", "none"}});
    if (!elements) return elements;
    const std::string open = alone ? isapi_root(ENTRY) : fmt::format("<{}>", ENTRY);
    return fmt::format("{}\n{}\n</{}>", open, *elements, ENTRY);
}

std::expected<std::string, std::string> http_host_body(const PushConfig& push, std::string_view parameter_format_type) {
    const auto entry = http_host_xml(push, parameter_format_type, true);
    if (!entry) return entry;
    return fmt::format("{}\n{}", XML_DECLARATION, *entry);
}

std::optional<std::string> http_host_list_xml(std::string_view entry, std::string_view reply) {
    const auto blocks = xml_blocks(reply, ENTRY);
    if (blocks.size() != entry_start_tags(reply)) return std::nullopt;
    const auto entries = parse_http_hosts(reply);
    std::string xml = fmt::format("{}\n{}\n{}", XML_DECLARATION, isapi_root("HttpHostNotificationList"), entry);
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (entries[i].id != "1") xml += fmt::format("\n{}", blocks[i]);
    return xml + "\n</HttpHostNotificationList>";
}

bool push_matches(const HttpHost& entry, const PushConfig& push) {
    const PushConfig target = as_written(push);
    return equals_ignoring_case(entry.host_name, target.host) && entry.port == target.port &&
           entry.url == push_url(target) && equals_ignoring_case(entry.protocol_type, target.protocol) &&
           equals_ignoring_case(entry.auth_method, "none");
}

std::expected<void, std::string> write_push(Isapi& isapi, const PushConfig& push) {
    const auto list = isapi.call_for("GET", HTTP_HOSTS_PATH);
    if (!list) return std::unexpected(list.error().text());
    const auto entries = parse_http_hosts(*list);
    const HttpHost* current = entry_one(entries);
    const std::string_view format_type = current ? std::string_view(current->parameter_format_type) : "";
    const auto body = http_host_body(push, format_type);
    if (!body) return std::unexpected(body.error());

    auto single = isapi.put_xml(ENTRY_PATH, *body);
    if (!single) {
        if (single.error().kind != IsapiError::Kind::Status) return std::unexpected(single.error().text());
        const auto entry = http_host_xml(push, format_type, false);
        const auto whole = entry ? http_host_list_xml(*entry, *list) : std::nullopt;
        if (!whole) return std::unexpected(single.error().text());
        if (auto written = isapi.put_xml(HTTP_HOSTS_PATH, *whole); !written)
            return std::unexpected(written.error().text());
    }

    const auto check = isapi.call_for("GET", HTTP_HOSTS_PATH);
    if (!check) return std::unexpected(check.error().text());
    const auto after = parse_http_hosts(*check);
    const HttpHost* written = entry_one(after);
    if (!written || !push_matches(*written, push)) return std::unexpected(PUSH_DIFFERS_TEXT);
    return {};
}

std::expected<void, std::string> apply_push_command(TerminalState& state) {
    auto applied = with_paired_terminal(state, [&](Session& session) -> std::expected<void, std::string> {
        const auto password = load_secret(state, Secret::PushPassword);
        if (!password) return std::unexpected("Пароль отправки не сохранён — подключите терминал заново новым кодом");
        if (auto written = write_push(session.isapi, saved_push(session.settings, *password)); !written) return written;
        // Set after write_push has succeeded, so the flag stands for a confirmed target. If saving
        // fails, the command fails although the terminal already holds the target; running it
        // again writes the same entry.
        session.settings.push_applied = true;
        return save_settings(state, session.settings);
    });
    if (applied) record(state, "ok", "отправка событий записана в терминал");
    return applied;
}

}  // namespace molarix::terminal
