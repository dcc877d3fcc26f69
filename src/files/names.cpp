#include <glib.h>

#include <algorithm>

#include "files/downloads.h"
#include "platform/utf8.h"

namespace molarix::files {
namespace {

constexpr std::size_t MAX_NAME = 150;
// What Linux and macOS file systems allow for one name, in UTF-8 bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;
// Longer text after the last dot is taken for part of the name rather than an extension.
constexpr std::size_t MAX_KEPT_EXTENSION = 16;
constexpr std::size_t MAX_FILTER_EXTENSION = 8;

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

// Characters that draw nothing yet change what the name shows: a right-to-left override makes
// "invoice\u202Efdp.exe" read as a PDF. The Hangul fillers are letters that draw as blanks.
bool invisible(char32_t c) {
    const GUnicodeType type = g_unichar_type(c);
    return type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR ||
           c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool troublesome(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

bool visible(char32_t c) { return !troublesome(c) && !invisible(c) && !utf8::is_space(c); }

std::u32string_view trim_end(std::u32string_view name) {
    while (!name.empty() && (name.back() == U'.' || utf8::is_space(name.back()))) name.remove_suffix(1);
    return name;
}

std::size_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8_size(std::u32string_view text) {
    std::size_t bytes = 0;
    for (const char32_t c : text) bytes += utf8_size(c);
    return bytes;
}

// The longest start of `text` within both bounds.
std::u32string_view head(std::u32string_view text, std::size_t chars, std::size_t bytes) {
    std::size_t n = 0;
    for (std::size_t used = 0; n < text.size() && n < chars && used + utf8_size(text[n]) <= bytes; ++n)
        used += utf8_size(text[n]);
    return text.substr(0, n);
}

// A name over the bounds loses the end of its stem, not its extension: the file still opens
// with its program.
std::u32string fit(std::u32string_view name) {
    if (name.size() <= MAX_NAME && utf8_size(name) <= MAX_NAME_BYTES) return std::u32string(name);
    std::u32string_view stem = name;
    std::u32string_view extension;
    if (const auto dot = name.rfind(U'.'); dot != std::u32string_view::npos && dot > 0 &&
                                           name.size() - dot - 1 <= MAX_KEPT_EXTENSION &&
                                           std::ranges::all_of(name.substr(dot + 1), visible)) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    stem = trim_end(head(stem, MAX_NAME - extension.size(), MAX_NAME_BYTES - utf8_size(extension)));
    if (stem.empty()) stem = U"Molarix";
    return std::u32string(stem) + std::u32string(extension);
}

}  // namespace

std::string clean_name(std::string_view offered) {
    std::u32string name = *utf8::decode(utf8::lossy(offered));
    if (const auto slash = name.find_last_of(U"/\\"); slash != std::u32string::npos) name.erase(0, slash + 1);
    std::u32string cleaned = name;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char32_t c = name[i];
        // Joiners hold emoji sequences and some scripts' letters together; between two visible
        // characters they are part of the text, anywhere else they only hide.
        const bool joining = is_joiner(c) && i > 0 && i + 1 < name.size() && visible(name[i - 1]) && visible(name[i + 1]);
        if (troublesome(c) || (invisible(c) && !joining)) cleaned[i] = U'_';
    }
    std::u32string_view view(cleaned);
    while (!view.empty() && utf8::is_space(view.front())) view.remove_prefix(1);
    view = trim_end(view);
    if (view.empty()) return "Molarix";
    return utf8::encode(fit(view));
}

std::vector<shell::FileFilter> filters_for(std::string_view clean) {
    const auto dot = clean.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view extension = clean.substr(dot + 1);
    if (extension.empty() || extension.size() > MAX_FILTER_EXTENSION) return {};
    // The dialog's filter text has its own syntax ("Name (*.a *.b);;..."), with no way to escape
    // it; an extension that would break it gets no filter.
    if (extension.find_first_of(" \t;()[]{}*?") != std::string_view::npos) return {};
    return {shell::FileFilter{.name = utf8::upper(extension), .extensions = {std::string(extension)}}};
}

}  // namespace molarix::files
