/*
 * Pins down how one picture and its patient details become a Shot: the card number and sex are
 * normalised, the time is taken from the file, the image is shrunk and encoded as a base64 JPEG,
 * and the result is written as JSON. Mostly tables of inputs and expected outputs run straight
 * through the functions. The JPEG test goes further: it decodes the base64 with unbase64, walks
 * the markers with inspect and compares the first quantisation table with the values luminance_78
 * computes. The JSON tests hold the hand-written serialiser to the same bytes as the nlohmann
 * tree.
 */
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "helpers.h"
#include "platform/image/bmp.h"
#include "platform/json_strict.h"
#include "xray/queue.h"
#include "xray/shot.h"

namespace molarix::xray {
namespace {

// Builds the reference expected for a card made of the letter a: a leading x, then 61 for each
// byte. With 63 bytes that is 1 + 126 = 127 characters.
std::string hex_of_a(int bytes) {
    std::string s = "x";
    for (int i = 0; i < bytes; ++i) s += "61";
    return s;
}

TEST(DeviceRef, Cases) {
    // Cards made of ASCII letters, digits, dot, dash and underscore pass unchanged up to 128
    // characters. Anything else becomes x plus the lowercase hex of its UTF-8 bytes, so 12/34
    // gives x31322f3334. An empty card still yields a non-empty reference, x.
    const struct {
        std::string card, ref;
    } cases[] = {
        {"12345", "12345"},
        {"A-7.b_9", "A-7.b_9"},
        {"\xE2\x84\x96 12", "xe28496203132"},
        {"", "x"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), hex_of_a(63)},
        {"12/34", "x31322f3334"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_ref(c.card), c.ref) << c.card;
    // Only the first 63 bytes are hexed, because 64 would make 129 characters and break the limit
    // of 128.
    EXPECT_EQ(device_ref(std::string(200, '\xFF')).size(), 127u);
}

TEST(NormalizeSex, Cases) {
    // Blanks around the text and letter case don't matter, but the whole word must match: femalex
    // is not female. Whatever is not recognised, the empty text included, falls back to male.
    const struct {
        const char* text;
        const char* sex;
    } cases[] = {
        {" \xD0\x96\t", "female"},        // Ж with blanks around
        {"\xD0\x96\xD0\x95\xD0\x9D", "female"},  // ЖЕН
        {"\xD0\x96\xD0\xB5\xD0\xBD\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", "female"},  // Женский
        {"F", "female"},
        {"FEMALE", "female"},
        {"F\xC2\xA0", "female"},  // no-break space is white space too
        {"M", "male"},
        {"W", "male"},
        {"\xD0\xA4", "male"},  // Ф
        {"", "male"},
        {"femalex", "male"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_sex(c.text), c.sex) << c.text;
}

TEST(PatientLabel, TrimsMissingParts) {
    // The last name comes first, and the joining space must vanish when either part is empty.
    Shot shot;
    shot.last_name = "Иванова";
    EXPECT_EQ(patient_label(shot), "Иванова");
    shot.first_name = "Анна";
    EXPECT_EQ(patient_label(shot), "Иванова Анна");
    shot.last_name = "";
    EXPECT_EQ(patient_label(shot), "Анна");
}

TEST(ShotAt, LocalModificationTimeOrNow) {
    ::setenv("TZ", "Asia/Tashkent", 1);  // +05:00, no daylight saving
    ::tzset();
    testing::TempDir dir;
    const auto file = dir.path / "a.bmp";
    testing::write_file(file, "x");
    const utimbuf times{.actime = 1767605400, .modtime = 1767605400};  // 2026-01-05 09:30:00 UTC
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    EXPECT_EQ(shot_at(file), "2026-01-05T14:30");

    // A file that cannot be examined gives the current local time instead of an error.
    const std::string now = shot_at(dir.path / "missing.bmp");
    char expected[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M", &tm);
    // Compares only up to the hour, 13 characters as in 2026-01-05T14, since the minute may change
    // between the two readings of the clock. The length check below covers the rest of the form.
    EXPECT_EQ(now.substr(0, 13), std::string(expected).substr(0, 13));
    EXPECT_EQ(now.size(), 16u);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(FitSize, Cases) {
    // The longer side is limited to 1400 and the other scaled and rounded: 1000 * 1400 / 3000 =
    // 466.7 gives 467. Smaller pictures are not enlarged, and a side never falls to 0: 1 * 1400 /
    // 10000 = 0.14 still gives 1.
    const struct {
        std::uint32_t w, h, fw, fh;
    } cases[] = {
        {3000, 1000, 1400, 467}, {1400, 900, 1400, 900}, {1401, 10, 1400, 10},
        {10000, 1, 1400, 1},     {1400, 1400, 1400, 1400}, {1000, 3000, 467, 1400},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_size(c.w, c.h), (Fit{c.fw, c.fh})) << c.w << "x" << c.h;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off here. QUI=
    // decodes to 3 bytes, of which 2 are real.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// What a JPEG file says about itself in its markers.
struct JpegInfo {
    bool sof0 = false;
    bool other_sof = false;
    int width = 0, height = 0, components = 0;
    std::vector<int> sampling;
    std::vector<std::vector<int>> tables;  // quantisation tables in zigzag order
    int huffman_tables = 0;
};

// Walks the segments from just after the two-byte start marker. Expects a well-formed JPEG,
// because offsets inside a segment are not checked against the end; an empty string skips the loop
// and returns the defaults.
JpegInfo inspect(const std::string& jpeg) {
    JpegInfo info;
    // The cast to unsigned keeps bytes from 0x80 up from turning negative where char is signed,
    // which would spoil the comparisons and shifts.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
    for (std::size_t p = 2; p + 4 <= jpeg.size();) {
        if (byte(p) != 0xFF) break;
        const int marker = byte(p + 1);
        const std::size_t length = byte(p + 2) << 8 | byte(p + 3);
        const std::size_t body = p + 4;
        if (marker == 0xC0) {
            info.sof0 = true;
            info.height = byte(body + 1) << 8 | byte(body + 2);
            info.width = byte(body + 3) << 8 | byte(body + 4);
            info.components = byte(body + 5);
            // Each component takes three bytes: id, sampling factors, table number. The + 1 picks
            // the sampling byte.
            for (int c = 0; c < info.components; ++c) info.sampling.push_back(byte(body + 6 + c * 3 + 1));
        } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            info.other_sof = true;
        } else if (marker == 0xDB) {
            // One segment may carry several tables, each a header byte and 64 one-byte values,
            // hence the step of 65.
            for (std::size_t q = body; q < p + 2 + length; q += 65) {
                std::vector<int> table;
                for (int i = 0; i < 64; ++i) table.push_back(byte(q + 1 + i));
                info.tables.push_back(table);
            }
        } else if (marker == 0xC4) {
            ++info.huffman_tables;
        } else if (marker == 0xDA) {
            // Leaves the for loop, not just the branch: compressed data follows the scan header
            // and cannot be walked as segments.
            break;
        }
        // The length counts its own two bytes but not the two marker bytes.
        p += 2 + length;
    }
    return info;
}

// The standard luminance table (natural order) scaled for quality 78: (q * 44 + 50) / 100.
int luminance_78(int zigzag_index) {
    static const int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    static const int LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // Position 2 in zigzag order is natural index 8, whose value 12 gives (12 * 44 + 50) / 100 =
    // 5. The first entry, 16, gives 7.
    return std::clamp((LUMA[ZIGZAG[zigzag_index]] * 44 + 50) / 100, 1, 255);
}

TEST(EncodeJpeg, BaselineQuality78FullChromaAndFit) {
    const struct {
        testing::BmpSpec spec;
        int components, width, height;
    } cases[] = {
        {{.width = 8, .height = 8, .bits = 8}, 1, 8, 8},
        {{.width = 3000, .height = 10, .bits = 24}, 3, 1400, 5},
        {{.width = 9, .height = 5, .bits = 32}, 3, 9, 5},  // alpha dropped
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        testing::write_file(dir.path / "p.bmp", testing::bmp(c.spec));
        auto picture = image::decode_bmp(dir.path / "p.bmp");
        ASSERT_TRUE(picture) << picture.error();
        const auto base64 = encode_jpeg(std::move(*picture));
        ASSERT_TRUE(base64) << base64.error();
        EXPECT_EQ(base64->find_first_of("\r\n"), std::string::npos);
        const JpegInfo info = inspect(unbase64(*base64));
        EXPECT_TRUE(info.sof0);
        EXPECT_FALSE(info.other_sof);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        // 0x11 is one sample each way, so colour is kept at full resolution.
        for (const int s : info.sampling) EXPECT_EQ(s, 0x11);
        ASSERT_FALSE(info.tables.empty());
        for (int i = 0; i < 64; ++i) EXPECT_EQ(info.tables[0][i], luminance_78(i)) << i;
        EXPECT_EQ(info.tables.size(), c.components == 1 ? 1u : 2u);
        EXPECT_EQ(info.huffman_tables > 0, true);
    }
}

TEST(ShotJson, KeyOrderAndStrictReading) {
    const Shot shot{"dentwin", "1234", "Иванов", "Иван", "male", "2026-01-05T14:30", "IMG1", "QUJD"};
    EXPECT_EQ(shot.to_json().dump(),
              R"({"device":"dentwin","deviceRef":"1234","lastName":"Иванов","firstName":"Иван","sex":"male",)"
              R"("shotAt":"2026-01-05T14:30","fileName":"IMG1","jpeg":"QUJD"})");
    auto round = json_strict::parse(shot.to_json().dump());
    ASSERT_TRUE(round);
    EXPECT_EQ(Shot::from_json(*round), shot);

    // Works on copies, so each case differs from the valid tree in one key only.
    auto without_jpeg = *round;
    without_jpeg.erase("jpeg");
    EXPECT_FALSE(Shot::from_json(without_jpeg));
    auto numeric_sex = *round;
    numeric_sex["sex"] = 1;
    EXPECT_FALSE(Shot::from_json(numeric_sex));
    auto extra = *round;
    extra["unknown"] = 5;
    EXPECT_EQ(Shot::from_json(extra), shot);
}

TEST(ShotJson, DirectTextIsTheTreesText) {
    // The length 19 takes in the literal's closing NUL, so that character is escaped too. The
    // appended bytes are invalid UTF-8: 0xff never occurs, and 0xc3 needs a continuation byte
    // where a bracket follows.
    const std::string awkward = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f я ", 19) + "\xff\xc3(";
    const Shot shots[] = {
        {"dentwin", "1234", "Иванов", "Иван", "male", "2026-01-05T14:30", "IMG1", "QUJD"},
        {awkward, "", awkward, "", "female", awkward, "", std::string(70'000, 'A')},
    };
    for (const Shot& shot : shots) {
        // Strict dumping throws on invalid UTF-8, so the reference text uses the replace handler.
        // The direct writer must put the same replacement characters in the same places.
        const auto tree = shot.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        EXPECT_EQ(shot.to_text(), tree);
        const Pending pending{awkward, shot};
        EXPECT_EQ(pending.to_text(), nlohmann::ordered_json({{"clinic_id", awkward}, {"shot", shot.to_json()}})
                                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace molarix::xray
