#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/image/bmp.h"
#include "platform/image/resample.h"

namespace molarix::image {
namespace {

using xray::testing::BmpSpec;

TEST(DecodeBmp, Variants) {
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
        ASSERT_EQ(img->pixels.size(), img->stride() * img->height);
        for (int y = 0; y < c.spec.height; ++y) {
            for (int x = 0; x < c.spec.width; ++x) {
                const std::uint8_t* px = &img->pixels[y * img->stride() + x * img->channels()];
                const auto gray = static_cast<std::uint8_t>(x * 40 + y * 7);
                if (c.spec.bits == 8 && c.format == Format::Gray) {
                    EXPECT_EQ(px[0], gray);
                } else if (c.spec.bits == 8) {
                    EXPECT_EQ(px[0], gray);
                    EXPECT_EQ(px[1], 255 - gray);
                    EXPECT_EQ(px[2], 7);
                } else {
                    EXPECT_EQ(px[0], static_cast<std::uint8_t>(x * 40)) << x << "," << y;
                    EXPECT_EQ(px[1], static_cast<std::uint8_t>(y * 50));
                    EXPECT_EQ(px[2], 200);
                }
            }
        }
    }
}

TEST(DecodeBmp, Refusals) {
    const std::string good = xray::testing::bmp({.bits = 24});
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "файл BMP обрезан"},
        {"PK" + good.substr(2), "не файл BMP"},
        {good.substr(0, good.size() - 1), "файл BMP обрезан"},
        {patched(14, std::string("\x0C\0\0\0", 4)), "неподдерживаемый заголовок BMP (12 байт)"},
        {patched(28, std::string("\x10\0", 2)), "неподдерживаемая глубина цвета BMP (16 бит)"},
        {patched(30, std::string("\x01\0\0\0", 4)), "неподдерживаемое сжатие BMP (1)"},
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
    EXPECT_FALSE(decode_bmp(dir.path / "missing.bmp"));
}

TEST(ResizeLanczos3, KeepsFlatAreasAndAverages) {
    Image flat{.width = 300, .height = 200, .format = Format::Rgb, .pixels = {}};
    flat.pixels.assign(flat.stride() * flat.height, 0);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 90, flat.pixels[i + 1] = 180, flat.pixels[i + 2] = 255;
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
    for (std::size_t x = 3; x + 3 < 200; ++x) EXPECT_NEAR(halved.pixels[x], 100, 1) << x;
}

}  // namespace
}  // namespace molarix::image
