/*
 * Covers the NanoPix side: decoding image blocks, unpacking the zstd files that hold them, taking
 * the card number from a path and looking up a patient in the SQLite database. decode_iosm_block
 * is tested first on bare blocks; the iosm_image tests then wrap such blocks in zstd and expect
 * the same pixels, so a failure in the latter alone points at the unpacking. The database tests
 * share a fixture that supplies a path but creates no file, and each builds the database it needs.
 */
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.h"
#include "xray/nanopix.h"

namespace molarix::xray {
namespace {

// A view without a copy: the string has to live as long as the span. A temporary passed straight
// into a decode call does, since it lasts to the end of that statement.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A frame of an old zstd format (0.5 to 0.7) holding `data` in one raw block.
std::string legacy_frame(int version, std::string_view data) {
    // The version is in the first magic byte: 0x25 for 0.5, 0x27 for 0.7. The zero after the magic
    // is the frame's descriptor.
    std::string f = {static_cast<char>(0x20 + version), '\xB5', '\x2F', '\xFD', '\0'};
    if (version == 7) f += '\0';  // window descriptor
    // Three-byte block header: 01 in the top two bits means raw, and the low 19 bits hold the
    // size, high byte first. A 70-byte block gives 40 00 46.
    f += static_cast<char>(0x40 | (data.size() >> 16 & 7));
    f += static_cast<char>(data.size() >> 8 & 0xFF);
    f += static_cast<char>(data.size() & 0xFF);
    f += data;
    f += std::string("\xC0\0\0", 3);  // end of frame
    return f;
}

TEST(IosmBlock, SampleMapping) {
    const auto img = decode_iosm_block(bytes(testing::iosm_block(3, 1, {1000, 3000, 2000})));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->format, image::Format::Gray);
    // Samples are stretched from their minimum and maximum to 0..255. For 2000 that is (2000 -
    // 1000) * 255 / 2000 = 127.5, cut to 127, not rounded to 128.
    EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0, 255, 127}));

    // Width 640.7 truncates to 640; header gap and bytes after the samples are ignored.
    std::vector<std::uint16_t> samples(640 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i);
    // The area holds 1280 samples, 2560 bytes. Rounding the width up to 641 would call for 2564
    // and fail, so success shows the truncation.
    const auto wide = decode_iosm_block(bytes(testing::iosm_block(640.7f, 2, samples, 100, 0)));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(wide->width, 640u);
    EXPECT_EQ(wide->pixels.front(), 0);
    EXPECT_EQ(wide->pixels.back(), 255);
    // Area 2 * 2 + 7 = 11 in a block of 75 bytes, so the samples start at 75 - 11 = 64 and the 7
    // filler bytes are left over.
    std::string with_tail = testing::iosm_block(2, 1, {5, 9}, 0, 7);
    const auto tail = decode_iosm_block(bytes(with_tail));
    ASSERT_TRUE(tail) << tail.error();  // samples start at n - N: the tail comes after them
    EXPECT_EQ(tail->pixels, (std::vector<std::uint8_t>{0, 255}));
}

TEST(IosmBlock, Refusals) {
    std::string area_too_big = testing::iosm_block(2, 2, {1, 2, 3, 4});
    // Raises the area from 8 to 65535, far more than the 72-byte block holds.
    area_too_big[24] = '\xFF';
    area_too_big[25] = '\xFF';
    std::string area_too_small = testing::iosm_block(2, 2, {1, 2, 3, 4});
    // 2 by 2 samples need 8 bytes.
    area_too_small[24] = 6;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A negative or NaN size reads as 0 and an oversized one as the largest 32-bit value, so the
    // conversion has to clamp; a plain cast of such floats is undefined in C++. The bad sizes come
    // with just two samples, yet the size is what gets reported, so it is checked before the area.
    // A constant picture has no range to stretch, and dividing by maximum minus minimum would
    // divide by zero.
    const struct {
        const char* name;
        std::string block;
        std::string error;
    } cases[] = {
        {"under 64 bytes", std::string(63, '\0'), "файл снимка повреждён"},
        {"negative width", testing::iosm_block(-3, 5, {1, 2}), "неверный размер снимка 0×5"},
        {"NaN width", testing::iosm_block(nan, 5, {1, 2}), "неверный размер снимка 0×5"},
        {"huge height", testing::iosm_block(1, 1e12f, {1, 2}), "неверный размер снимка 1×4294967295"},
        {"10001 wide", testing::iosm_block(10001, 1, {1, 2}), "неверный размер снимка 10001×1"},
        {"area past the block", area_too_big, "файл снимка повреждён"},
        {"area smaller than the samples", area_too_small, "файл снимка повреждён"},
        {"constant picture", testing::iosm_block(2, 2, {7, 7, 7, 7}), "пустой снимок"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto img = decode_iosm_block(bytes(c.block));
        ASSERT_FALSE(img);
        EXPECT_EQ(img.error(), c.error);
    }
}

TEST(IosmImage, ZstdFormsAndErrors) {
    const std::string block = testing::iosm_block(3, 1, {1000, 3000, 2000});
    // Byte 40 lies inside the header, ahead of the width at 44. A reader that stops after the
    // first frame never sees the size or the samples.
    const std::string half1 = block.substr(0, 40), half2 = block.substr(40);
    const struct {
        const char* name;
        std::string file;
        std::optional<std::string> error_prefix;
    } cases[] = {
        {"modern frame", testing::zstd_compress(block), std::nullopt},
        {"two joined frames", testing::zstd_compress(half1) + testing::zstd_compress(half2), std::nullopt},
        {"legacy 0.5", legacy_frame(5, block), std::nullopt},
        {"legacy 0.6", legacy_frame(6, block), std::nullopt},
        {"legacy 0.7", legacy_frame(7, half1) + legacy_frame(7, half2), std::nullopt},
        {"not zstd", "plain text, not compressed", "распаковка: "},
        {"cut short", testing::zstd_compress(block).substr(0, 12), "распаковка: "},
        {"empty file", "", "распаковка: "},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir.path / "a.iosm", c.file);
        const auto img = iosm_image(dir.path / "a.iosm");
        if (!c.error_prefix) {
            ASSERT_TRUE(img) << img.error();
            EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0, 255, 127}));
        } else {
            ASSERT_FALSE(img);
            EXPECT_TRUE(img.error().starts_with(*c.error_prefix)) << img.error();
            // Some detail has to follow the prefix; the exact wording is left open.
            EXPECT_GT(img.error().size(), c.error_prefix->size());
        }
    }
    const auto missing = iosm_image(dir.path / "missing.iosm");
    ASSERT_FALSE(missing);
    // A file that cannot be read has a different prefix from one that cannot be unpacked.
    EXPECT_TRUE(missing.error().starts_with("чтение: ")) << missing.error();
}

TEST(IosmImage, SamplesAcrossDecompressedPiecesAndJoinedFrames) {
    // Samples from an odd offset, far more than one piece of output: some straddle two pieces.
    std::vector<std::uint16_t> samples(400 * 300);
    // Spreads the values over 300 to 50299, so neighbours differ widely and a sample joined from
    // the wrong bytes changes the picture.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>((i * 7919) % 50000 + 300);
    // A gap of 1 puts the first sample at offset 65. The block is 65 + 240,000 + 3 = 240,068 bytes
    // long.
    const std::string block = testing::iosm_block(400, 300, samples, 1, 3);
    // The whole-block decoder gives the reference. Both files, one frame and two joined at byte
    // 70,001, have to match it pixel for pixel.
    const auto expected = decode_iosm_block(bytes(block));
    ASSERT_TRUE(expected);
    testing::TempDir dir;
    for (const std::string& file : {testing::zstd_compress(block),
                                    testing::zstd_compress(block.substr(0, 70'001)) + testing::zstd_compress(block.substr(70'001))}) {
        testing::write_file(dir.path / "big.iosm", file);
        const auto img = iosm_image(dir.path / "big.iosm");
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->pixels, expected->pixels);
    }
}

TEST(IosmImage, OversizedOutputIsRefusedNotAllocated) {
    // A few kilobytes that expand past the cap: frames of one zeroed mebibyte each.
    const std::string one = testing::zstd_compress(std::string(1 << 20, '\0'));
    std::string compressed;
    // The shift gives the cap in whole mebibytes and <= adds one frame more, so the total output
    // passes the cap while no single frame has to.
    for (std::size_t i = 0; i <= MAX_IOSM_BLOCK >> 20; ++i) compressed += one;
    testing::TempDir dir;
    testing::write_file(dir.path / "bomb.iosm", compressed);
    const auto img = iosm_image(dir.path / "bomb.iosm");
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().starts_with("распаковка: ")) << img.error();
}

TEST(NanopixCard, FolderName) {
    // The card is the name of the folder that holds the image. A bare file name has no folder and
    // a file in the root has one without a name, so both are refused.
    EXPECT_EQ(nanopix_card("/w/Pictures/4711/img.iosm").value(), "4711");
    EXPECT_EQ(nanopix_card("img.iosm").error(), "не найден номер карты в пути");
    EXPECT_EQ(nanopix_card("/img.iosm").error(), "не найден номер карты в пути");
    EXPECT_EQ(nanopix_database("/w"), std::filesystem::path("/w/database/NanoPix.db3"));
}

class NanopixDb : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Built from dir, which therefore has to stay declared above it. Nothing exists at this path
    // until make_patient_db runs.
    std::filesystem::path db = dir.path / "database" / "NanoPix.db3";
};

TEST_F(NanopixDb, Lookups) {
    // NULL columns have to read as empty text. The row with SQL in its id gives an id pasted into
    // the query something to hit.
    testing::make_patient_db(db, {{"4711", "Иванова", "Анна", "Ж"},
                                  {"12", "Petrov", "\x01null", "M"},
                                  {"13", "\x01null", "\x01null", "\x01null"},
                                  {"' OR 1=1 --", "Injected", "Row", ""}});
    const auto anna = nanopix_patient(db, "4711");
    ASSERT_TRUE(anna) << anna.error();
    EXPECT_EQ(anna->last_name, "Иванова");
    EXPECT_EQ(anna->first_name, "Анна");
    EXPECT_EQ(anna->sex, "Ж");
    const auto petrov = nanopix_patient(db, "12");
    ASSERT_TRUE(petrov);
    EXPECT_EQ(petrov->first_name, "");
    const auto empty = nanopix_patient(db, "13");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->last_name + empty->first_name + empty->sex, "");
    EXPECT_EQ(nanopix_patient(db, "999").error(), "в NanoPix нет пациента с картой №999");
    // The id is compared as text. Pasted into the SQL unquoted, it would match the first row it
    // met instead of none.
    EXPECT_EQ(nanopix_patient(db, "1 OR 1=1").error(), "в NanoPix нет пациента с картой №1 OR 1=1");
}

TEST_F(NanopixDb, OpenedReadOnly) {
    testing::make_patient_db(db, {{"1", "A", "B", "F"}});
    // Compares the whole file, so even a changed header counter would show; the two checks below
    // look for leftover journal files.
    const auto before = testing::read_all(db);
    ASSERT_TRUE(nanopix_patient(db, "1"));
    EXPECT_EQ(testing::read_all(db), before);
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
}

TEST_F(NanopixDb, Failures) {
    const auto missing = nanopix_patient(db, "1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "не открылась база NanoPix: " + db.string());
    EXPECT_FALSE(std::filesystem::exists(db));  // read-only never creates it

    // The file now exists, so opening succeeds and the error comes from the query, with SQLite's
    // own message after the prefix.
    testing::make_patient_db(db, {}, false);
    const auto no_table = nanopix_patient(db, "1");
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error(), "база NanoPix: no such table: Patient");
}

TEST_F(NanopixDb, BusyPastFiveSeconds) {
    testing::make_patient_db(db, {{"1", "A", "B", "F"}});
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    // Locks out readers too, so the lookup has to wait and then give up.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    const auto busy = nanopix_patient(db, "1");
    const auto waited = std::chrono::steady_clock::now() - start;
    // Lock and handle are released before the first assertion, which would leave the test early on
    // failure.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().starts_with("база NanoPix: ")) << busy.error();
    // Slightly under five seconds, to allow for timer slack; the upper bound catches a wait that
    // is repeated.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
}

}  // namespace
}  // namespace molarix::xray
