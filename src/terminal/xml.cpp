#include "terminal/xml.h"

#include <fmt/format.h>

namespace molarix::terminal {
namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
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
    std::string content(trim(text.substr(close + 1, end - close - 1)));
    replace_all(content, "&lt;", "<");
    replace_all(content, "&gt;", ">");
    replace_all(content, "&quot;", "\"");
    replace_all(content, "&apos;", "'");
    replace_all(content, "&amp;", "&");
    return content;
}

std::vector<std::string_view> xml_blocks(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    std::vector<std::string_view> blocks;
    for (std::size_t at = 0;;) {
        const std::size_t start = text.find(open, at);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find(close, start + open.size());
        if (end == std::string_view::npos) break;
        blocks.push_back(text.substr(start, end + close.size() - start));
        at = end + close.size();
    }
    return blocks;
}

std::string xml_escape(std::string_view text) {
    std::string out(text);
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    replace_all(out, "'", "&apos;");
    return out;
}

std::string xml_element(std::string_view tag, std::string_view content) {
    return fmt::format("<{}>{}</{}>", tag, xml_escape(content), tag);
}

std::string isapi_root(std::string_view element) {
    return fmt::format(R"(<{} version="2.0" xmlns="{}">)", element, ISAPI_XMLNS);
}

}  // namespace molarix::terminal
