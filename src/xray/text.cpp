/*
 * Both helpers work on code points, not bytes: the text is widened to UTF-32 and encoded back as
 * UTF-8.
 */
#include "xray/text.h"

#include "platform/utf8.h"

namespace molarix::xray::text {

std::string latin1_to_utf8(std::string_view bytes) {
    std::u32string points;
    points.reserve(bytes.size());
    // Through unsigned char first: where char is signed, byte 0xE9 would otherwise widen to
    // 0xFFFFFFE9 instead of U+00E9.
    for (const char c : bytes) points += static_cast<char32_t>(static_cast<unsigned char>(c));
    return utf8::encode(points);
}

std::string trim(std::string_view text, bool nul) {
    const auto points = utf8::decode(text);
    if (!points) return std::string(text);
    const auto drop = [nul](char32_t c) { return utf8::is_space(c) || (nul && c == 0); };
    std::size_t begin = 0;
    std::size_t end = points->size();
    while (begin < end && drop((*points)[begin])) ++begin;
    while (end > begin && drop((*points)[end - 1])) --end;
    return utf8::encode(std::u32string_view(*points).substr(begin, end - begin));
}

}  // namespace molarix::xray::text
