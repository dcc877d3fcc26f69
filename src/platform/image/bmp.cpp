/*
 * Turns a BMP file into a top-down picture with no row padding, one byte per pixel when the
 * palette is all gray and three otherwise. The headers, masks and palette are read first into a
 * checked layout, which the later steps index by without checking again. The file size is then
 * held against that layout before the pixel buffer is allocated. Uncompressed rows are read in
 * blocks and converted one by one; run-length data is first expanded to one index per pixel and
 * then passes through the same row conversion as an 8-bit picture. Every failure comes back as a
 * message.
 */
#include "platform/image/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace molarix::image {
namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;
// With both sides at this limit a picture has 10^10 pixels, so products of sides, depth and
// channels stay well inside 64 bits.
constexpr std::int64_t MAX_SIDE = 100'000;
// A run of 255 pixels takes two bytes; a picture that claims far more pixels than its runs could
// give is refused before anything is allocated for it.
constexpr std::uint64_t RLE_MAX_GAIN = 256;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Read byte by byte, low byte first, so neither the host's byte order nor the alignment of the
// pointer matters.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened before its shift: a plain uint8_t would become a signed int, and a high
    // byte of 0x80 or more would reach its sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One channel of a 16- or 32-bit pixel as its bit-field mask selects it, brought to 8 bits.
struct Field {
    int shift = 0;
    int bits = 0;  // 0: the channel is absent and reads as 0
    std::uint32_t max = 0;

    // The mask must be one unbroken run of bits. 0x07E0 gives shift 5, 6 bits and max 63; 0x0505
    // has 4 bits set but is not 15 after shifting, so it is refused.
    static std::optional<Field> from_mask(std::uint32_t mask) {
        if (mask == 0) return Field{};
        const int shift = std::countr_zero(mask);
        const int bits = std::popcount(mask);
        // The test for 32 bits comes first because shifting a 32-bit value by 32 is undefined.
        if (bits < 32 && (mask >> shift) != (1u << bits) - 1) return std::nullopt;  // not contiguous
        return Field{shift, bits, bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1};
    }
    std::uint8_t of(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel >> shift) & max;
        if (bits == 8) return static_cast<std::uint8_t>(v);
        // Wider channels keep their top 8 bits; narrower ones are scaled with rounding so that the
        // largest value reaches 255. With 5 bits, 31 gives 255 and 16 gives (4080 + 15) / 31 =
        // 132.
        if (bits > 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

// Once read_layout returns it, both sides lie between 1 and MAX_SIDE, the depth is one that
// convert_row handles, and the compression suits the depth.
struct Layout {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint32_t compression = BI_RGB;
    std::array<Field, 3> fields{};  // red, green, blue
    std::vector<std::array<std::uint8_t, 3>> palette;  // RGB, 256 entries for indexed pictures
    bool gray = false;
};

using Error = std::unexpected<std::string>;
Error truncated() { return Error("файл BMP обрезан"); }

// Everything up to the pixels: the headers, the bit fields and the palette.
std::expected<Layout, std::string> read_layout(std::FILE* f, std::uint32_t& pixel_offset) {
    std::array<std::uint8_t, 14 + 124> head{};
    // The 14-byte file header and the 4-byte size that opens the info header, which decides how
    // much more to read.
    if (std::fread(head.data(), 1, 18, f) != 18) return truncated();
    if (head[0] != 'B' || head[1] != 'M') return Error("не файл BMP");
    pixel_offset = u32(&head[10]);
    const std::uint32_t header_size = u32(&head[14]);
    const bool core = header_size == 12;
    // These sizes also bound the next read: the largest, 124, exactly fills `head`.
    if (!core && header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 && header_size != 124)
        return Error(fmt::format("неподдерживаемый заголовок BMP ({} байт)", header_size));
    if (std::fread(&head[18], 1, header_size - 4, f) != header_size - 4) return truncated();
    const std::uint8_t* info = &head[14];

    Layout l;
    std::uint32_t colours_used = 0;
    std::int64_t signed_height = 0;
    if (core) {
        l.width = u16(info + 4);
        signed_height = u16(info + 6);
        l.bits = u16(info + 10);
    } else {
        l.width = static_cast<std::int32_t>(u32(info + 4));
        signed_height = static_cast<std::int32_t>(u32(info + 8));
        l.bits = u16(info + 14);
        l.compression = u32(info + 16);
        colours_used = u32(info + 32);
    }
    l.top_down = signed_height < 0;
    // The sign is dropped in 64 bits, so even the lowest 32-bit height can be negated without
    // overflow.
    l.height = l.top_down ? -signed_height : signed_height;
    if (l.width < 1 || l.height < 1 || l.width > MAX_SIDE || l.height > MAX_SIDE)
        return Error(fmt::format("неверный размер BMP {}×{}", l.width, signed_height));
    if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
        return Error(fmt::format("неподдерживаемая глубина цвета BMP ({} бит)", l.bits));
    // Run-length data is accepted only bottom-up, the one order decode_rle writes.
    const bool fitting = l.compression == BI_RGB || (l.compression == BI_RLE8 && l.bits == 8 && !l.top_down) ||
                         (l.compression == BI_RLE4 && l.bits == 4 && !l.top_down) ||
                         ((l.compression == BI_BITFIELDS || l.compression == BI_ALPHABITFIELDS) &&
                          (l.bits == 16 || l.bits == 32));
    if (!fitting) return Error(fmt::format("неподдерживаемое сжатие BMP ({})", l.compression));

    // The fields used when the file gives no masks: 5 bits per colour for 16-bit pixels, 8 for
    // 32-bit ones.
    if (l.bits == 16) l.fields = {Field{10, 5, 31}, Field{5, 5, 31}, Field{0, 5, 31}};
    else l.fields = {Field{16, 8, 255}, Field{8, 8, 255}, Field{0, 8, 255}};
    if (l.compression == BI_BITFIELDS || l.compression == BI_ALPHABITFIELDS) {
        // In the header from 52 bytes on; after a 40-byte one, they follow it.
        std::array<std::uint8_t, 16> masks{};
        if (header_size >= 52) {
            std::memcpy(masks.data(), info + 40, 12);
        } else {
            // The fourth mask, for alpha, is read but not used.
            const std::size_t size = l.compression == BI_ALPHABITFIELDS ? 16 : 12;
            if (std::fread(masks.data(), 1, size, f) != size) return truncated();
        }
        for (int c = 0; c < 3; ++c) {
            const auto field = Field::from_mask(u32(&masks[c * 4]));
            // A 16-bit pixel has no bits above 0xFFFF for a mask to select.
            if (!field || (l.bits == 16 && u32(&masks[c * 4]) > 0xFFFF))
                return Error("неподдерживаемые битовые поля BMP");
            l.fields[c] = *field;
        }
    }

    if (l.bits <= 8) {
        const std::size_t entry = core ? 3 : 4;
        std::uint32_t count = colours_used;
        if (count == 0) {
            // A full palette unless the pixels start before its end, as in many core-header files.
            count = 1u << l.bits;
            const long palette_at = std::ftell(f);
            // With a core header the palette starts at byte 26; if an 8-bit picture's pixels start
            // at 74, only (74 - 26) / 3 = 16 entries are read, not 256.
            if (palette_at > 0 && pixel_offset > static_cast<std::uint64_t>(palette_at))
                count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>((pixel_offset - palette_at) / entry));
        }
        // Checked before the allocation, since the count comes straight from the file.
        if (count > 256) return Error("неверная палитра BMP");
        std::vector<std::uint8_t> raw(count * entry);
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) return truncated();
        // With 256 entries any byte is a valid index, so convert_row needs no range check.
        l.palette.assign(256, {0, 0, 0});  // indices past the palette read as black
        l.gray = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* p = &raw[i * entry];
            // The file stores blue, green, red; a fourth byte, where there is one, is skipped.
            l.palette[i] = {p[2], p[1], p[0]};
            l.gray = l.gray && p[0] == p[1] && p[1] == p[2];
        }
    }
    return l;
}

// One stored row of an uncompressed picture into the output row.
void convert_row(const Layout& l, const std::uint8_t* src, std::uint8_t* dst) {
    const auto width = static_cast<std::size_t>(l.width);
    const auto put_index = [&](std::size_t x, std::uint8_t index) {
        if (l.gray) {
            dst[x] = l.palette[index][0];
        } else {
            std::memcpy(dst + x * 3, l.palette[index].data(), 3);
        }
    };
    switch (l.bits) {
    case 1:
        // The leftmost pixel is the highest bit: pixel 10 is in byte 1, shifted right by 5.
        for (std::size_t x = 0; x < width; ++x) put_index(x, (src[x >> 3] >> (7 - (x & 7))) & 1);
        break;
    case 4:
        for (std::size_t x = 0; x < width; ++x) put_index(x, (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F);
        break;
    case 8:
        for (std::size_t x = 0; x < width; ++x) put_index(x, src[x]);
        break;
    case 16:
        for (std::size_t x = 0; x < width; ++x, dst += 3) {
            const std::uint32_t px = u16(src + x * 2);
            for (int c = 0; c < 3; ++c) dst[c] = l.fields[c].of(px);
        }
        break;
    case 24:
        for (std::size_t x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        break;
    // Only 32 bits is left here, as read_layout refuses other depths.
    default:
        for (std::size_t x = 0; x < width; ++x, src += 4, dst += 3) {
            const std::uint32_t px = u32(src);
            for (int c = 0; c < 3; ++c) dst[c] = l.fields[c].of(px);
        }
        break;
    }
}

// Run-length coded 8- or 4-bit indices, bottom row first, into one index per pixel (top row
// first). Pixels the runs skip keep index 0.
std::expected<std::vector<std::uint8_t>, std::string> decode_rle(const Layout& l, const std::vector<std::uint8_t>& data) {
    const auto width = static_cast<std::size_t>(l.width);
    const auto height = static_cast<std::size_t>(l.height);
    std::vector<std::uint8_t> indices(width * height, 0);
    const bool four = l.compression == BI_RLE4;
    std::size_t x = 0, row = 0, at = 0;
    const auto put = [&](std::uint8_t index) {
        // Rows count from the bottom. Pixels beyond the right edge are dropped, not wrapped to the
        // next row, though `x` still moves on.
        if (x < width && row < height) indices[(height - 1 - row) * width + x] = index;
        ++x;
    };
    // Each turn consumes at least two bytes or returns, so the loop ends on any input. Filling the
    // last row is not enough to stop it: an end-of-row, end-of-picture or skip code must follow.
    while (row < height) {
        if (at + 2 > data.size()) return truncated();
        const std::uint8_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            // A 4-bit run alternates the two halves of its value, high first: count 5 with 0x12
            // gives 1, 2, 1, 2, 1.
            for (int i = 0; i < count; ++i) put(four ? ((i & 1) ? value & 0x0F : value >> 4) : value);
        } else if (value == 0) {
            x = 0, ++row;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (at + 2 > data.size()) return truncated();
            // A skip moves right and up from the current position; `x` is not reset.
            x += data[at], row += data[at + 1];
            at += 2;
        } else {
            // Values from 3 up announce that many literal pixels. Five 4-bit ones take 3 bytes,
            // and `at` then moves by 4 to stay even.
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > data.size()) return truncated();
            for (int i = 0; i < value; ++i)
                put(four ? ((i & 1) ? data[at + i / 2] & 0x0F : data[at + i / 2] >> 4) : data[at + i]);
            at += bytes + (bytes & 1);  // absolute runs end on a 16-bit boundary
        }
    }
    return indices;
}

}  // namespace

std::expected<Image, std::string> decode_bmp(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "rb"));
    // errno is read at once, before another call can change it.
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::FILE* f = file.get();
    std::uint32_t pixel_offset = 0;
    auto layout = read_layout(f, pixel_offset);
    if (!layout) return std::unexpected(std::move(layout.error()));
    const Layout& l = *layout;

    // The pixels must be in the file before anything is allocated for them.
    if (std::fseek(f, 0, SEEK_END) != 0) return truncated();
    const long file_size = std::ftell(f);
    if (file_size < 0 || static_cast<std::uint64_t>(file_size) < pixel_offset) return truncated();
    const std::uint64_t stored = static_cast<std::uint64_t>(file_size) - pixel_offset;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, 16
    // bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(l.width) * l.bits + 31) / 32 * 4;
    const auto pixels = static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.height);
    const bool rle = l.compression == BI_RLE8 || l.compression == BI_RLE4;
    // A run-length picture of 1000×1000 needs at least 3907 stored bytes to pass; an uncompressed
    // one needs all its rows, padding included.
    if (rle ? stored * RLE_MAX_GAIN < pixels : stored < std::uint64_t{row_bytes} * l.height) return truncated();
    // Measuring the size left the position at the end of the file.
    if (std::fseek(f, static_cast<long>(pixel_offset), SEEK_SET) != 0) return truncated();

    Image out;
    out.width = static_cast<std::uint32_t>(l.width);
    out.height = static_cast<std::uint32_t>(l.height);
    out.format = l.gray ? Format::Gray : Format::Rgb;
    out.pixels.resize(out.stride() * out.height);

    if (rle) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(stored));
        if (std::fread(data.data(), 1, data.size(), f) != data.size()) return truncated();
        const auto indices = decode_rle(l, data);
        if (!indices) return std::unexpected(indices.error());
        // The expanded indices take a byte each whatever the file's depth, hence 8 bits here with
        // the original palette.
        const Layout as_bytes{.width = l.width, .bits = 8, .palette = l.palette, .gray = l.gray};
        for (std::uint32_t y = 0; y < out.height; ++y)
            convert_row(as_bytes, &(*indices)[std::size_t{y} * out.width], out.pixels.data() + y * out.stride());
        return out;
    }

    // Several rows per read: few calls, and the rows still fit the cache while they are converted.
    const std::size_t rows_per_read = std::max<std::size_t>(1, (256u << 10) / row_bytes);
    std::vector<std::uint8_t> chunk(rows_per_read * row_bytes);
    // `i` counts stored rows and is advanced by the inner loop; the last block may be shorter.
    for (std::int64_t i = 0; i < l.height;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(rows_per_read), l.height - i));
        if (std::fread(chunk.data(), 1, n * row_bytes, f) != n * row_bytes) return truncated();
        for (std::size_t k = 0; k < n; ++k, ++i) {
            const std::int64_t y = l.top_down ? i : l.height - 1 - i;
            convert_row(l, chunk.data() + k * row_bytes, out.pixels.data() + static_cast<std::size_t>(y) * out.stride());
        }
    }
    return out;
}

}  // namespace molarix::image
