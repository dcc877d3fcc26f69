/*
 * Decodes, checks, repairs and re-cases UTF-8. decode, valid and lossy walk the text through the
 * same decoder step and so agree on what is ill-formed: the first two give up at the first such
 * part, while lossy writes a replacement and goes on. The case functions use decode as a test and
 * pass only well-formed text to GLib, changing ASCII letters alone otherwise.
 */
#include "platform/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <glib.h>

namespace molarix::utf8 {
namespace {

// One step of the decoder: the code point at `i` and its length, or the length of the maximal
// ill-formed part there (with no code point).
struct Step {
    std::optional<char32_t> point;
    // At least 1 on every path, so a loop that adds it always moves on.
    std::size_t length;
};

// `i` must lie inside `s`: the lead byte is read without a bounds check.
Step step(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    char32_t point = 0;
    // The range allowed for the next byte. Some leads narrow it for the second byte only; the loop
    // widens it again after that.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so they end in the ill-formed branch, as
    // do stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        point = lead & 0x0F;
        // After E0 a byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate, D800 to DFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        point = lead & 0x07;
        // After F0 a byte below 90 would be overlong; after F4 one above 8F would pass 10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {std::nullopt, k};
        const unsigned char c = b(i + k);
        // The offending byte is not counted and starts the next step: E2 82 41 gives length 2,
        // then 41 decodes as a letter.
        if (c < lo || c > hi) return {std::nullopt, k};
        lo = 0x80;
        hi = 0xBF;
        // E2 82 AC builds up as 2, then 82, then 20AC.
        point = (point << 6) | (c & 0x3F);
    }
    return {point, k};
}

}  // namespace

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Step s = step(text, i);
        if (!s.point) return std::nullopt;
        out.push_back(*s.point);
        i += s.length;
    }
    return out;
}

bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
            // memcpy allows a load from any alignment.
            std::memcpy(&word, text.data() + i, 8);
            // A set top bit means a non-ASCII byte among the eight; the decoder then takes one
            // code point before the fast loop is tried again.
            if (word & 0x8080808080808080ULL) break;
        }
        // The fast loop may have used up the text, and the decoder must not be called at its end.
        if (i == text.size()) break;
        const Step s = step(text, i);
        if (!s.point) return false;
        i += s.length;
    }
    return true;
}

std::string encode(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (const char32_t c : points) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step s = step(bytes, i);
        if (s.point)
            out.append(bytes.substr(i, s.length));
        else
            out.append("\xEF\xBF\xBD");
        i += s.length;
    }
    return out;
}

std::string lower(std::string_view text) {
    if (!decode(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // GLib stops at a NUL byte, so each NUL-free run is folded on its own.
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0;;) {
        // Without a further NUL, find gives npos and min turns it into the end of the text. "A",
        // NUL, "B" is folded as two runs with the NUL put back between them.
        const std::size_t end = std::min(text.find('\0', start), text.size());
        gchar* folded = g_utf8_strdown(text.data() + start, static_cast<gssize>(end - start));
        if (folded) out += folded;
        g_free(folded);
        if (end == text.size()) break;
        out.push_back('\0');
        start = end + 1;
    }
    return out;
}

std::string upper(std::string_view text) {
    // Unlike in lower, a NUL sends the whole text down the ASCII path, since GLib would drop what
    // follows it.
    if (!decode(text) || text.find('\0') != std::string_view::npos) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    gchar* raised = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    std::string out = raised ? raised : "";
    g_free(raised);
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace molarix::utf8
