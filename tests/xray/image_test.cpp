/*
 * Checks decode_bmp and resize_lanczos3 on pictures whose pixels can be worked out by hand.
 * Bitmaps come from two builders: the shared bmp helper for formula-filled pictures, and RawBmp
 * with build for small ones written out byte by byte. Each goes through a file in a scratch
 * folder, since the decoder takes a path, and the decoded rows are compared top row first however
 * the file stores them. Refusals are matched on the exact message, so the order in which the
 * decoder makes its checks is fixed here as well.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/image/bmp.h"
#include "platform/image/resample.h"

namespace molarix::image {
namespace {

using xray::testing::BmpSpec;

TEST(DecodeBmp, Variants) {
    // One picture in several encodings. The 24-bit cases are 5 wide because 15 bytes of pixels
    // need a pad byte, which a width of 4 (12 bytes) would not. A palette with equal channels has
    // to come out as one-channel Gray, any other form as Rgb.
    const struct {
        const char* name;
        BmpSpec spec;
        Format format;
    } cases[] = {
        {"8-bit gray palette, bottom-up", {.bits = 8}, Format::Gray},
        {"8-bit gray palette, top-down", {.bits = 8, .top_down = true}, Format::Gray},
        {"8-bit colour palette", {.bits = 8, .gray_palette = false}, Format::Rgb},
        {"24-bit, bottom-up", {.width = 5, .bits = 24}, Format::Rgb},
        {"24-bit, top-down", {.width = 5, .bits = 24, .top_down = true}, Format::Rgb},
        {"32-bit", {.bits = 32}, Format::Rgb},
        {"32-bit bit fields", {.bits = 32, .compression = 3}, Format::Rgb},
    };
    xray::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xray::testing::write_file(dir.path / "a.bmp", xray::testing::bmp(c.spec));
        const auto img = decode_bmp(dir.path / "a.bmp");
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->width, static_cast<std::uint32_t>(c.spec.width));
        EXPECT_EQ(img->height, static_cast<std::uint32_t>(c.spec.height));
        EXPECT_EQ(img->format, c.format);
        // Has to stop the test on failure, since the loops below index pixels directly.
        ASSERT_EQ(img->pixels.size(), img->stride() * img->height);
        for (int y = 0; y < c.spec.height; ++y) {
            for (int x = 0; x < c.spec.width; ++x) {
                // y counts from the top in both storage orders, so a decoder that forgets to flip
                // a bottom-up file fails at y = 0.
                const std::uint8_t* px = &img->pixels[y * img->stride() + x * img->channels()];
                const auto gray = static_cast<std::uint8_t>(x * 40 + y * 7);
                if (c.spec.bits == 8 && c.format == Format::Gray) {
                    EXPECT_EQ(px[0], gray);
                } else if (c.spec.bits == 8) {
                    // The stored byte is a palette index and entry i is (i, 255 - i, 7). Pixel (1,
                    // 1) has index 47 and decodes to (47, 208, 7).
                    EXPECT_EQ(px[0], gray);
                    EXPECT_EQ(px[1], 255 - gray);
                    EXPECT_EQ(px[2], 7);
                } else {
                    // Pixel (4, 2) of the 5-wide pictures is (160, 100, 200). The channels differ,
                    // so swapping red and blue shows.
                    EXPECT_EQ(px[0], static_cast<std::uint8_t>(x * 40)) << x << "," << y;
                    EXPECT_EQ(px[1], static_cast<std::uint8_t>(y * 50));
                    EXPECT_EQ(px[2], 200);
                }
            }
        }
    }
}

// A BMP put together field by field, for the forms the helper's pictures do not cover.
struct RawBmp {
    std::uint32_t header = 40;  // 12: the core header
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bits = 8;
    std::uint32_t compression = 0;
    // Zero stands for the full palette of the bit depth. The RLE8 picture leaves it zero while
    // storing sixteen entries, and still has to decode.
    std::uint32_t colours_used = 0;
    std::string extra;    // bit-field masks after a 40-byte header, then the palette
    std::string pixels;   // as stored
};

// Little endian, lowest byte first, cut to the given count: le(0x7C00, 2) is 00 7C.
std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

std::string build(const RawBmp& b) {
    std::string info = le(b.header, 4);
    // The core header has 16-bit sizes and ends after the bit depth; compression, colour count and
    // the rest do not exist in it.
    if (b.header == 12) {
        info += le(b.width, 2) + le(b.height, 2) + le(1, 2) + le(b.bits, 2);
    } else {
        info += le(b.width, 4) + le(static_cast<std::uint32_t>(b.height), 4) + le(1, 2) + le(b.bits, 2) +
                le(b.compression, 4) + le(b.pixels.size(), 4) + le(2835, 4) + le(2835, 4) + le(b.colours_used, 4) +
                le(0, 4);
    }
    // Masks of a header longer than 40 bytes are part of it.
    const bool in_header = b.header > 40;
    if (in_header) info += b.extra;
    // The fields above take 40 bytes. For a 56-byte header the four masks fill the other 16
    // exactly; shorter extras would be zero-padded to the declared size.
    info.resize(b.header, '\0');
    const std::string after = in_header ? "" : b.extra;
    // A 40-byte header with sixteen colours puts the pixels at 14 + 40 + 64 = 118.
    const std::uint32_t offset = 14 + static_cast<std::uint32_t>(info.size() + after.size());
    return "BM" + le(offset + b.pixels.size(), 4) + le(0, 4) + le(offset, 4) + info + after + b.pixels;
}

// Takes colours as RGB and writes palette entries as blue, green, red, zero, so red becomes 00 00
// FF 00.
std::string bgr0(std::initializer_list<std::array<int, 3>> rgb) {
    std::string s;
    for (const auto& c : rgb) s += static_cast<char>(c[2]), s += static_cast<char>(c[1]), s += static_cast<char>(c[0]), s += '\0';
    return s;
}

TEST(DecodeBmp, EveryStandardForm) {
    using Px = std::array<int, 3>;
    const Px K{0, 0, 0}, W{255, 255, 255}, R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255};
    const std::string two_colours = bgr0({R, B});
    // Index 0 is black, 1 red, 2 green, 3 blue, 4 white. The 4-bit and run-length cases below are
    // read with this key: bytes 12 30 are red, green, blue.
    const std::string sixteen = bgr0({K, R, G, B, W, K, K, K, K, K, K, K, K, K, K, K});
    // Five bits of red, six of green, five of blue. For 0x8410 the fields are 16, 32 and 16, which
    // scale to 132, 130 and 132.
    const std::string rgb_masks = le(0xF800, 4) + le(0x07E0, 4) + le(0x001F, 4);
    // RLE8, bottom row first: 04 01 is four reds and 00 00 ends the row. 00 03 gives three literal
    // pixels, green, blue, white, then a pad byte to an even count; 01 01 adds a red. On the top
    // row 00 02 03 00 jumps three to the right, leaving index 0, black, behind; 01 02 sets one
    // green and 00 01 ends the picture.
    const struct {
        const char* name;
        RawBmp bmp;
        // Files hold the bottom row first, so the 1-bit picture's leading 0x40, bits 010, is the
        // second row here: red, blue, red. In RLE4 a run alternates two indexes: 05 12 is red,
        // green, red, green, red, and 00 03 34 20 is three literal pixels, blue, white, green.
        std::vector<std::vector<Px>> rows;  // top row first
    } cases[] = {
        {"1-bit, rows padded to 32 bits", {.width = 3, .height = 2, .bits = 1, .colours_used = 2, .extra = two_colours,
                                           .pixels = std::string("\x40\0\0\0\xA0\0\0\0", 8)},
         {{B, R, B}, {R, B, R}}},
        {"4-bit", {.width = 3, .height = 1, .bits = 4, .extra = sixteen, .pixels = std::string("\x12\x30\0\0", 4)},
         {{R, G, B}}},
        {"core header, 8-bit with a 3-byte palette",
         {.header = 12, .width = 2, .height = 1, .bits = 8, .extra = std::string("\0\0\xFF\xFF\0\0", 6),
          .pixels = std::string("\x01\x00\0\0", 4)},
         {{B, R}}},
        {"core header, 24-bit", {.header = 12, .width = 1, .height = 1, .bits = 24, .pixels = std::string("\x10\x20\x30\0", 4)},
         {{{0x30, 0x20, 0x10}}}},
        {"16-bit, default 5-5-5", {.width = 2, .height = 1, .bits = 16, .pixels = le(0x7C00, 2) + le(0x001F, 2)},
         {{R, B}}},
        {"16-bit bit fields 5-6-5", {.width = 2, .height = 1, .bits = 16, .compression = 3, .extra = rgb_masks,
                                     .pixels = le(0x07E0, 2) + le(0x8410, 2)},
         {{G, {132, 130, 132}}}},
        {"32-bit bit fields with alpha, 56-byte header",
         {.header = 56, .width = 1, .height = 1, .bits = 32, .compression = 3,
          .extra = le(0xFF0000, 4) + le(0xFF00, 4) + le(0xFF, 4) + le(0xFF000000, 4), .pixels = le(0xFF102030, 4)},
         {{{0x10, 0x20, 0x30}}}},
        // Runs, an absolute run with its pad byte, a jump (delta) and the end of the picture.
        {"RLE8", {.width = 4, .height = 3, .bits = 8, .compression = 1, .extra = sixteen,
                  .pixels = std::string("\x04\x01\x00\x00" "\x00\x03\x02\x03\x04\x00" "\x01\x01\x00\x00"
                                        "\x00\x02\x03\x00" "\x01\x02\x00\x01", 22)},
         {{K, K, K, G}, {G, B, W, R}, {R, R, R, R}}},
        {"RLE4", {.width = 5, .height = 2, .bits = 4, .compression = 2, .extra = sixteen,
                  .pixels = std::string("\x05\x12\x00\x00" "\x00\x03\x34\x20\x02\x44\x00\x01", 12)},
         {{B, W, G, W, W}, {R, G, R, G, R}}},
    };
    xray::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawBmp b = c.bmp;
        xray::testing::write_file(dir.path / "v.bmp", build(b));
        const auto img = decode_bmp(dir.path / "v.bmp");
        ASSERT_TRUE(img) << img.error();
        ASSERT_EQ(img->width, c.rows[0].size());
        ASSERT_EQ(img->height, c.rows.size());
        // None of these palettes is all gray, so three channels are expected and the factor 3
        // below holds.
        ASSERT_EQ(img->format, Format::Rgb);
        for (std::size_t y = 0; y < c.rows.size(); ++y)
            for (std::size_t x = 0; x < c.rows[y].size(); ++x) {
                const std::uint8_t* px = &img->pixels[y * img->stride() + x * 3];
                EXPECT_EQ((Px{px[0], px[1], px[2]}), c.rows[y][x]) << x << "," << y;
            }
    }

    // Runs claiming far more pixels than their bytes could hold are refused before allocation,
    // and so are runs that end before the last row.
    const RawBmp huge{.width = 100'000, .height = 100'000, .bits = 8, .compression = 1, .extra = sixteen,
                      .pixels = std::string("\x00\x01", 2)};
    // 02 01 fills the bottom row and 00 00 ends it, but nothing follows for the second row and
    // there is no end marker.
    const RawBmp short_runs{.width = 2, .height = 2, .bits = 8, .compression = 1, .extra = sixteen,
                            .pixels = std::string("\x02\x01\x00\x00", 4)};
    for (const auto& bad : {huge, short_runs}) {
        xray::testing::write_file(dir.path / "bad.bmp", build(bad));
        const auto img = decode_bmp(dir.path / "bad.bmp");
        ASSERT_FALSE(img);
        EXPECT_EQ(img.error(), "файл BMP обрезан");
    }
}

TEST(DecodeBmp, Refusals) {
    // 4 by 3 at 24 bits: 54 bytes of headers and three rows of 12, 90 in all, so dropping one byte
    // already cuts into the last row.
    const std::string good = xray::testing::bmp({.bits = 24});
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        // Overwrites without changing the length, so a patched file is wrong in one field and not
        // truncated as well.
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Offsets patched: 14 header size, 18 width, 22 height, 28 bit depth, 30 compression. An empty
    // file counts as truncated, not as a wrong signature. The huge height is refused for its size,
    // although the file is also far too short for it. The byte strings pass their length
    // explicitly because they contain zeros.
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "файл BMP обрезан"},
        {"PK" + good.substr(2), "не файл BMP"},
        {good.substr(0, good.size() - 1), "файл BMP обрезан"},
        {patched(14, std::string("\x40\0\0\0", 4)), "неподдерживаемый заголовок BMP (64 байт)"},
        {patched(28, std::string("\x02\0", 2)), "неподдерживаемая глубина цвета BMP (2 бит)"},
        {patched(30, std::string("\x01\0\0\0", 4)), "неподдерживаемое сжатие BMP (1)"},  // runs need 8 bits
        {patched(30, std::string("\x04\0\0\0", 4)), "неподдерживаемое сжатие BMP (4)"},
        {patched(18, std::string("\0\0\0\0", 4)), "неверный размер BMP 0×3"},
        {patched(22, std::string("\xFF\xFF\xFF\x7F", 4)), "неверный размер BMP 4×2147483647"},
    };
    xray::testing::TempDir dir;
    for (const auto& c : cases) {
        xray::testing::write_file(dir.path / "b.bmp", c.bytes);
        const auto img = decode_bmp(dir.path / "b.bmp");
        ASSERT_FALSE(img) << c.error;
        EXPECT_EQ(img.error(), c.error);
    }
    // Just the failure is checked here, not the message.
    EXPECT_FALSE(decode_bmp(dir.path / "missing.bmp"));
}

TEST(ResizeLanczos3, KeepsFlatAreasAndAverages) {
    Image flat{.width = 300, .height = 200, .format = Format::Rgb, .pixels = {}};
    flat.pixels.assign(flat.stride() * flat.height, 0);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 90, flat.pixels[i + 1] = 180, flat.pixels[i + 2] = 255;
    // Neither ratio is a whole number, so the filter weights differ from pixel to pixel. Unless
    // they are normalised for each one, a flat area would drift from 90, 180 and 255; the
    // comparison is exact.
    const Image small = resize_lanczos3(flat, 140, 93);
    ASSERT_EQ(small.pixels.size(), 140u * 93 * 3);
    for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
        ASSERT_EQ(small.pixels[i], 90);
        ASSERT_EQ(small.pixels[i + 1], 180);
        ASSERT_EQ(small.pixels[i + 2], 255);
    }

    // Alternating columns 0 and 200 halved: every output column is their mean.
    Image stripes{.width = 400, .height = 2, .format = Format::Gray, .pixels = {}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 400; ++x) stripes.pixels.push_back(x % 2 ? 200 : 0);
    const Image halved = resize_lanczos3(stripes, 200, 2);
    // At half size the filter reaches 6 source columns to each side, which is 3 output columns.
    // Nearer the edges part of the window falls outside the picture, so those are skipped. The
    // mean of 0 and 200 is 100, with 1 allowed for rounding.
    for (std::size_t x = 3; x + 3 < 200; ++x) EXPECT_NEAR(halved.pixels[x], 100, 1) << x;
}

}  // namespace
}  // namespace molarix::image
