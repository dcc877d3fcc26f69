#include "xray/text.h"

#include <cstdint>

namespace molarix::xray::text {
namespace {

// Length of the valid sequence at the start of `s`, or the length of its maximal invalid
// subpart as a negative number.
int sequence(std::string_view s, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int n;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return -1;
    for (int i = 1; i < n; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const std::uint8_t x = b(i);
        if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return -i;
        cp = cp << 6 | (x & 0x3F);
    }
    return n;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence(bytes.substr(i), cp);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence(bytes.substr(i), cp);
        if (n < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) append(out, static_cast<std::uint8_t>(c));
    return out;
}

std::string trim(std::string_view text, bool nul) {
    const auto drop = [nul](char32_t c) { return white(c) || (nul && c == 0); };
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last kept character
    bool kept = false;
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        int n = sequence(text.substr(i), cp);
        if (n < 0) n = -n, cp = 0xFFFD;
        if (!drop(cp)) {
            if (!kept) begin = i, kept = true;
            end = i + static_cast<std::size_t>(n);
        }
        i += static_cast<std::size_t>(n);
    }
    return kept ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The sex words compared after lowercasing are ASCII and Cyrillic; no capital of another script
// lowercases into them, so folding these two ranges decides exactly as a full Unicode fold would.
std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        int n = sequence(text.substr(i), cp);
        if (n < 0) {
            out.append(text.substr(i, static_cast<std::size_t>(-n)));
            i += static_cast<std::size_t>(-n);
            continue;
        }
        if (cp >= 'A' && cp <= 'Z') cp += 0x20;
        else if (cp >= 0x0410 && cp <= 0x042F) cp += 0x20;
        else if (cp >= 0x0400 && cp <= 0x040F) cp += 0x50;
        append(out, cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace molarix::xray::text
