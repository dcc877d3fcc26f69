/*
 * Checks how patient data is read for a DentWin image, from the smallest step up: decoding one
 * text value, walking the elements of a DICOM file held in memory, and finding the DICOM file that
 * belongs to a bitmap on disk. Helpers build the DICOM bytes, so each case can damage one precise
 * spot. The disk tests depend on time, because the DICOM file may appear after the bitmap and the
 * reader waits a limited number of steps for it.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.h"
#include "xray/dentwin.h"

namespace molarix::xray {
namespace {

using testing::DicomElement;

TEST(DicomText, Utf8OrLatin1Trimmed) {
    EXPECT_EQ(dicom_text("IVANOV^IVAN "), "IVANOV^IVAN");
    // The explicit length keeps the trailing NUL in the input; a plain literal would stop before
    // it and test nothing.
    EXPECT_EQ(dicom_text(std::string("F\0", 2)), "F");
    EXPECT_EQ(dicom_text("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"), "Иван");
    // These bytes are not valid UTF-8, so each one becomes the code point of the same number: C8
    // turns into C3 88. The name is not readable Russian, but the result is valid UTF-8.
    EXPECT_EQ(dicom_text("\xC8\xE2\xE0\xED"), "\xC3\x88\xC3\xA2\xC3\xA0\xC3\xAD");  // cp1251 bytes, as Latin-1
}

TEST(WalkDicom, Cases) {
    // An undefined length gives no offset to jump to, so the walk stops and the name behind it is
    // never reached.
    const std::string sq_undefined = testing::dicom({{0x0008, 0x1111, "SQ", "", 0xFFFFFFFF},
                                                     {0x0010, 0x0010, "PN", "LOST^NAME"}});
    std::string past_end = testing::dicom({{0x0008, 0x0020, "DA", "20260105"}, {0x0010, 0x0010, "PN", "A^B"}});
    // The name element now claims more bytes than remain, and must be dropped whole instead of
    // being read short.
    past_end.resize(past_end.size() - 2);  // the pad byte and the value's last byte
    std::string truncated_long = testing::dicom({{0x0010, 0x0010, "PN", "A^B"}});
    // OB uses the long header: two reserved bytes and then a 32-bit length. The data ends after
    // the reserved bytes, so the length must not be read, yet the name found earlier still counts.
    truncated_long += std::string("\x10\x00\x20\x00OB\0\0", 8);  // long header cut before its length

    // The smallest size worth walking is 140 bytes: a 128-byte preamble, the 4-byte DICM mark and
    // one 8-byte element header. The 139-byte case falls just short of it.
    const struct {
        const char* name;
        std::string file;
        // Tells a name element that was found from none at all, which empty name parts alone could
        // not do.
        bool has_name;
        std::string last, first, sex;
    } cases[] = {
        {"three components and padding",
         testing::dicom_with_name("IVANOV^IVAN^PETROVICH ", "F "), true, "IVANOV", "IVAN", "F"},
        {"last name only", testing::dicom_with_name("Ivanova"), true, "Ivanova", "", ""},
        {"first name only", testing::dicom_with_name("^Ivan"), true, "", "Ivan", ""},
        {"odd length steps to even offset",
         testing::dicom({{0x0008, 0x0050, "SH", "12345"}, {0x0010, 0x0010, "PN", "ODD^CASE"}}), true, "ODD", "CASE",
         ""},
        {"long VR skipped by 32-bit length",
         testing::dicom({{0x0008, 0x0100, "OB", std::string(300, '\x01')}, {0x0010, 0x0010, "PN", "LONG^VR"}}), true,
         "LONG", "VR", ""},
        {"undefined length ends the walk", sq_undefined, false, "", "", ""},
        {"element past the end ends the walk", past_end, false, "", "", ""},
        {"truncated long header keeps what was found", truncated_long, true, "A", "B", ""},
        {"groups above the patient group are not read",
         testing::dicom({{0x0020, 0x0010, "SH", "X"}, {0x0010, 0x0010, "PN", "AFTER^GROUP"}}), false, "", "", ""},
        {"later name wins",
         testing::dicom({{0x0010, 0x0010, "PN", "FIRST^ONE"}, {0x0010, 0x0020, "LO", "ID"},
                         {0x0010, 0x0010, "PN", "SECOND^TWO"}}),
         true, "SECOND", "TWO", ""},
        {"139 bytes: no walk", testing::dicom({{0x0010, 0x0010, "PN", "A"}}).substr(0, 139), false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DicomPatient p = walk_dicom(c.file);
        EXPECT_EQ(p.has_name, c.has_name);
        EXPECT_EQ(p.last_name, c.last);
        EXPECT_EQ(p.first_name, c.first);
        EXPECT_EQ(p.sex, c.sex);
    }
}

class ReadDentwin : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path bmp = dir.path / "1234" / "image" / "display" / "IMG1.bmp";
    // Same stem as the bitmap, in the dcm folder beside display. The card number is the name of
    // the folder above image.
    std::filesystem::path dcm = dir.path / "1234" / "image" / "dcm" / "IMG1.dcm";
    // A file that never turns up costs about 160 ms per read with these values.
    Timing fast{.dicom_wait_step = std::chrono::milliseconds(40), .dicom_wait_steps = 4};

    void SetUp() override { testing::write_file(bmp, testing::bmp({})); }
};

TEST_F(ReadDentwin, CardFromFolderAndPatientFromDicom) {
    testing::write_file(dcm, testing::dicom_with_name("Петров^Пётр", "M"));
    const auto r = read_dentwin(bmp, fast);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->card, "1234");
    EXPECT_EQ(r->stem, "IMG1");
    EXPECT_EQ(r->last_name, "Петров");
    EXPECT_EQ(r->first_name, "Пётр");
    EXPECT_EQ(r->sex, "M");
}

// A file without the DICM mark or too short to walk is reported exactly like one that never
// appeared. A name element with nothing in it has its own error, because there the file itself was
// readable.
TEST_F(ReadDentwin, Failures) {
    const struct {
        const char* name;
        std::optional<std::string> dicom;
        std::string error;
    } cases[] = {
        {"never written", std::nullopt, "не найден файл DICOM с именем пациента"},
        {"no DICM", std::string(200, 'x'), "не найден файл DICOM с именем пациента"},
        {"139 bytes", testing::dicom({{0x0010, 0x0010, "PN", "A"}}).substr(0, 139),
         "не найден файл DICOM с именем пациента"},
        {"empty name", testing::dicom_with_name("^"), "в DICOM пустое имя пациента"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's file, so that the row without one really finds nothing.
        std::filesystem::remove(dcm);
        if (c.dicom) testing::write_file(dcm, *c.dicom);
        const auto r = read_dentwin(bmp, fast);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Neither path has enough folders above the image to yield a card number.
    EXPECT_EQ(read_dentwin("/display/a.bmp", fast).error(), "неверный путь");
    EXPECT_EQ(read_dentwin("display/a.bmp", fast).error(), "неверный путь");
    // The byte FF cannot occur in UTF-8, so the stem is refused; no such file exists, which shows
    // the name is judged before any DICOM file is looked for.
    EXPECT_EQ(read_dentwin(dir.path / "1" / "image" / "display" / "\xFF.bmp", fast).error(), "неверное имя файла");
}

TEST_F(ReadDentwin, WaitsFourStepsAndNoMore) {
    // Steps long enough that a busy machine's scheduling delays stay well inside them.
    const Timing steps{.dicom_wait_step = std::chrono::milliseconds(100), .dicom_wait_steps = 4};
    // Written during the third sleep: found by the fourth check.
    std::thread late([&] {
        // With checks at about 0, 100, 200 and 300 ms, a file written at 210 ms is missed by the
        // third and found by the fourth.
        std::this_thread::sleep_for(std::chrono::milliseconds(210));
        testing::write_file(dcm, testing::dicom_with_name("LATE^ONE"));
    });
    const auto start = std::chrono::steady_clock::now();
    const auto found = read_dentwin(bmp, steps);
    // Joined before the assertions, since a failing ASSERT returns at once and destroying a thread
    // that is still joinable ends the program.
    late.join();
    ASSERT_TRUE(found) << found.error();
    // Below four full steps, so the fourth sleep was not taken once the file had been found.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

    // Written after the fourth sleep has ended: too late.
    std::filesystem::remove(dcm);
    std::thread too_late([&] {
        // The waiting is over after about 400 ms, which leaves 250 ms of slack for a slow machine
        // before the file appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(650));
        testing::write_file(dcm, testing::dicom_with_name("LATE^ONE"));
    });
    const auto missed = read_dentwin(bmp, steps);
    too_late.join();
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error(), "не найден файл DICOM с именем пациента");
}

}  // namespace
}  // namespace molarix::xray
