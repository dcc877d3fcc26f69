#include "platform/image/bmp.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace molarix::image {
namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::int64_t MAX_SIDE = 100'000;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One 8-bit channel of a 32-bit pixel, as its bit-field mask selects it.
struct Field {
    int shift = 0;
    static std::optional<Field> from_mask(std::uint32_t mask) {
        if (std::popcount(mask) != 8) return std::nullopt;
        const int shift = std::countr_zero(mask);
        if ((mask >> shift) != 0xFF) return std::nullopt;
        return Field{shift};
    }
    std::uint8_t of(std::uint32_t pixel) const { return static_cast<std::uint8_t>(pixel >> shift); }
};

}  // namespace

std::expected<Image, std::string> decode_bmp(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::FILE* f = file.get();
    const auto truncated = std::unexpected(std::string("файл BMP обрезан"));

    std::array<std::uint8_t, 14 + 124> head{};
    if (std::fread(head.data(), 1, 18, f) != 18) return truncated;
    if (head[0] != 'B' || head[1] != 'M') return std::unexpected("не файл BMP");
    const std::uint32_t pixel_offset = u32(&head[10]);
    const std::uint32_t header_size = u32(&head[14]);
    if (header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 && header_size != 124)
        return std::unexpected(fmt::format("неподдерживаемый заголовок BMP ({} байт)", header_size));
    if (std::fread(&head[18], 1, header_size - 4, f) != header_size - 4) return truncated;
    const std::uint8_t* info = &head[14];
    const std::int64_t width = static_cast<std::int32_t>(u32(info + 4));
    const std::int64_t signed_height = static_cast<std::int32_t>(u32(info + 8));
    const std::uint16_t bits = u16(info + 14);
    const std::uint32_t compression = u32(info + 16);
    const std::uint32_t colours_used = u32(info + 32);
    const bool top_down = signed_height < 0;
    const std::int64_t height = top_down ? -signed_height : signed_height;

    if (width < 1 || height < 1 || width > MAX_SIDE || height > MAX_SIDE)
        return std::unexpected(fmt::format("неверный размер BMP {}×{}", width, signed_height));
    if (bits != 8 && bits != 24 && bits != 32)
        return std::unexpected(fmt::format("неподдерживаемая глубина цвета BMP ({} бит)", bits));
    if (!(compression == BI_RGB || (compression == BI_BITFIELDS && bits == 32)))
        return std::unexpected(fmt::format("неподдерживаемое сжатие BMP ({})", compression));

    // The fields of a 32-bit pixel: in the header from 52 bytes on, after a 40-byte one.
    Field red{16}, green{8}, blue{0};
    if (compression == BI_BITFIELDS) {
        std::array<std::uint8_t, 12> masks{};
        if (header_size >= 52) {
            std::memcpy(masks.data(), info + 40, 12);
        } else if (std::fread(masks.data(), 1, 12, f) != 12) {
            return truncated;
        }
        const auto r = Field::from_mask(u32(&masks[0]));
        const auto g = Field::from_mask(u32(&masks[4]));
        const auto b = Field::from_mask(u32(&masks[8]));
        if (!r || !g || !b) return std::unexpected("неподдерживаемые битовые поля BMP");
        red = *r, green = *g, blue = *b;
    }

    std::array<std::array<std::uint8_t, 3>, 256> palette{};  // RGB
    bool gray = false;
    if (bits == 8) {
        const std::uint32_t count = colours_used == 0 ? 256 : colours_used;
        if (count > 256) return std::unexpected("неверная палитра BMP");
        std::array<std::uint8_t, 256 * 4> raw{};
        if (std::fread(raw.data(), 4, count, f) != count) return truncated;
        gray = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            palette[i] = {raw[i * 4 + 2], raw[i * 4 + 1], raw[i * 4]};
            gray = gray && palette[i][0] == palette[i][1] && palette[i][1] == palette[i][2];
        }
    }

    const std::size_t row_bytes = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    // The rows must be in the file before anything is allocated for them.
    if (std::fseek(f, 0, SEEK_END) != 0) return truncated;
    const long file_size = std::ftell(f);
    if (file_size < 0 || static_cast<std::uint64_t>(file_size) < std::uint64_t{pixel_offset} + row_bytes * height)
        return truncated;
    if (std::fseek(f, static_cast<long>(pixel_offset), SEEK_SET) != 0) return truncated;

    Image out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.format = gray ? Format::Gray : Format::Rgb;
    out.pixels.resize(out.stride() * out.height);
    std::vector<std::uint8_t> row(row_bytes);
    for (std::int64_t i = 0; i < height; ++i) {
        if (std::fread(row.data(), 1, row_bytes, f) != row_bytes) return truncated;
        const std::int64_t y = top_down ? i : height - 1 - i;
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.stride();
        const std::uint8_t* src = row.data();
        if (bits == 8 && gray) {
            for (std::int64_t x = 0; x < width; ++x) dst[x] = palette[src[x]][0];
        } else if (bits == 8) {
            for (std::int64_t x = 0; x < width; ++x, dst += 3) std::memcpy(dst, palette[src[x]].data(), 3);
        } else if (bits == 24) {
            for (std::int64_t x = 0; x < width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            for (std::int64_t x = 0; x < width; ++x, src += 4, dst += 3) {
                const std::uint32_t px = u32(src);
                dst[0] = red.of(px);
                dst[1] = green.of(px);
                dst[2] = blue.of(px);
            }
        }
    }
    return out;
}

}  // namespace molarix::image
