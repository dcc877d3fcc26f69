#include "terminal/xml.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace molarix::terminal {
namespace {

struct Entity {
    char c;
    std::string_view name;  // "&lt;" and the like
};
// Serves both directions, so what xml_escape writes, unescape reads back. No name is the beginning
// of another, so at most one can match.
constexpr Entity ENTITIES[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

// One pass each way: a reply may hold megabytes of escapes in one element.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t amp = text.find('&', at);
        // Without a further ampersand the length is clamped to the end of the text, so the tail is
        // copied before the loop stops.
        out.append(text.substr(at, amp - at));
        if (amp == std::string_view::npos) break;
        const auto rest = text.substr(amp);
        const auto* entity = std::ranges::find_if(ENTITIES, [&](const Entity& e) { return rest.starts_with(e.name); });
        // An ampersand that starts none of the five names stays as it is. Decoded output is not
        // scanned again: "&amp;lt;" becomes "&lt;", not "<".
        if (entity == std::end(ENTITIES)) {
            out += '&';
            at = amp + 1;
        } else {
            out += entity->c;
            at = amp + entity->name.size();
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> xml_tag(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}", tag);
    std::size_t at = 0;
    for (;;) {
        at = text.find(open, at);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t after = at + open.size();
        // "<serialNumberX" is another element.
        if (after < text.size() && (text[after] == ' ' || text[after] == '/' || text[after] == '>')) break;
        at = after;
    }
    const std::size_t close = text.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    if (text[close - 1] == '/') return std::string();
    const std::size_t end = text.find(fmt::format("</{}>", tag), close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return unescape(xml_trim(text.substr(close + 1, end - close - 1)));
}

std::vector<std::string_view> xml_blocks(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    std::vector<std::string_view> blocks;
    for (std::size_t at = 0;;) {
        const std::size_t start = text.find(open, at);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find(close, start + open.size());
        // A start tag that is never closed ends the search; the blocks found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        blocks.push_back(text.substr(start, end + close.size() - start));
        at = end + close.size();
    }
    return blocks;
}

std::string_view xml_trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::expected<std::string, std::string> xml_escape(std::string_view text) {
    if (!utf8::valid(text)) return std::unexpected("текст не в кодировке UTF-8");
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return std::unexpected(fmt::format("символ U+{:04X} не передаётся в XML", b));
        // U+FFFE and U+FFFF, the only code points of well-formed UTF-8 written EF BF BE and EF BF BF.
        if (b == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
            return std::unexpected(fmt::format("символ U+{} не передаётся в XML", text[i + 2] == '\xBE' ? "FFFE" : "FFFF"));
        const auto* entity = std::ranges::find(ENTITIES, text[i], &Entity::c);
        if (entity != std::end(ENTITIES)) out += entity->name;
        else if (b == '\r') out += "&#13;";
        else out += text[i];
    }
    return out;
}

std::expected<std::string, std::string> xml_element(std::string_view tag, std::string_view content) {
    const auto escaped = xml_escape(content);
    if (!escaped) return std::unexpected(fmt::format("значение {} не записать в терминал: {}", tag, escaped.error()));
    return fmt::format("<{}>{}</{}>", tag, *escaped, tag);
}

std::expected<std::string, std::string> xml_elements(std::initializer_list<XmlElement> elements) {
    std::string out;
    for (const auto& [tag, content] : elements) {
        auto element = xml_element(tag, content);
        if (!element) return element;
        if (!out.empty()) out += '\n';
        out += *element;
    }
    return out;
}

// Gives the start tag alone, so the caller has to write the matching end tag.
std::string isapi_root(std::string_view element) {
    return fmt::format(R"(<{} version="2.0" xmlns="{}">)", element, ISAPI_XMLNS);
}

}  // namespace molarix::terminal
