/*
 * Converts between bytes and Base64 text with one alphabet and a reverse table built from it at
 * compile time. decode lets decoded_size judge the whole text first, so its own loops look
 * characters up without checking them again and fill a string that already has its final size.
 * encode pads with '=' and zero bits, which is the form decoded_size accepts.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace molarix::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NONE = 0xFF;

// Covers the full unsigned char range, so a lookup needs no bounds check. Whatever is outside the
// alphabet, '=' included, gives NONE.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> v{};
    v.fill(NONE);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) v[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return v;
}
constexpr auto VALUES = make_values();

std::uint8_t value(char c) { return VALUES[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::size_t> decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    std::size_t pad = 0;
    // At most two '=' count as padding: in "====" the first two remain data and the loop below
    // refuses them.
    if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - pad;
    for (std::size_t i = 0; i < data_chars; ++i)
        if (value(text[i]) == NONE) return std::nullopt;
    // The bits that the padding leaves unused must be zero, or two texts would decode alike.
    const std::uint8_t last = value(text[data_chars - 1]);
    // "QQ==" passes, as Q is 16 and its low four bits are zero; "QR==" is refused, as R is 17.
    if ((pad == 1 && (last & 0x03)) || (pad == 2 && (last & 0x0F))) return std::nullopt;
    return text.size() / 4 * 3 - pad;
}

std::optional<std::string> decode(std::string_view text) {
    const auto size = decoded_size(text);
    if (!size) return std::nullopt;
    std::string out;
    out.resize(*size);
    char* o = out.data();
    char* const end = o + out.size();
    const char* in = text.data();
    // Whole groups first; only the last may carry padding.
    for (std::size_t i = 0; i + 4 < text.size(); i += 4, in += 4) {
        const std::uint32_t n = value(in[0]) << 18 | value(in[1]) << 12 | value(in[2]) << 6 | value(in[3]);
        *o++ = static_cast<char>(n >> 16);
        *o++ = static_cast<char>(n >> 8);
        *o++ = static_cast<char>(n);
    }
    if (!text.empty()) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) n = (n << 6) | (in[k] == '=' ? 0 : value(in[k]));
        // The end bound drops the padding's bytes: "QQ==" gives n = 0x410000 and a size of 1, so
        // only 'A' is written.
        for (int shift = 16; shift >= 0 && o < end; shift -= 8) *o++ = static_cast<char>(n >> shift);
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Bytes past the end stay zero in n, which keeps the unused bits canonical.
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(n >> 18) & 0x3F]);
        out.push_back(ALPHABET[(n >> 12) & 0x3F]);
        out.push_back(left > 1 ? ALPHABET[(n >> 6) & 0x3F] : '=');
        out.push_back(left > 2 ? ALPHABET[n & 0x3F] : '=');
    }
    return out;
}

}  // namespace molarix::base64
