/*
 * Builds the test inputs in memory as byte strings: DICOM files, bitmaps, NanoPix image blocks and
 * zstd frames, plus a real SQLite patient database on disk. The format builders append fields
 * through put16 and put32, which fix the byte order whatever the host. A test usually makes a
 * TempDir, passes a builder's result to write_file and hands the path to the reader under test.
 * The pixel formulas in bmp are repeated in the tests that check its pictures, so both have to
 * change together.
 */
#include "helpers.h"

#include <sqlite3.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace molarix::xray::testing {
namespace {

// Appends the low 16 bits, least significant byte first, and drops the rest: 0x0102 becomes 02 01.
// put32 relies on this and sends the low half first.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string;
    // afterwards it holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "molarix-xray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
}
TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Truncating lets a loop of cases reuse one file name without bytes of a longer earlier case
    // staying behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

std::string dicom(const std::vector<DicomElement>& elements) {
    std::string s(128, '\0');
    s += "DICM";
    // The VRs whose length field is 16 bits wide. The spaces keep a two-letter VR from matching
    // across two neighbours.
    static const std::string SHORT = "AE AS AT CS DA DS DT FL FD IS LO LT PN SH SL SS ST TM UI UL US";
    for (const auto& e : elements) {
        put16(s, e.group);
        put16(s, e.element);
        s += e.vr;
        // An override changes the declared length alone; the value is still written whole, so a
        // header can promise more or fewer bytes than follow.
        const std::uint32_t length = e.length_override ? e.length_override : static_cast<std::uint32_t>(e.value.size());
        if (SHORT.find(e.vr) != std::string::npos) {
            put16(s, length);
        } else {
            // The long form has two reserved bytes and then a 32-bit length.
            put16(s, 0);
            put32(s, length);
        }
        s += e.value;
        if (e.value.size() % 2 && !e.length_override) {
            // Odd lengths are written as they are: the reader must step to the even offset.
            s += '\0';
        }
    }
    return s;
}

std::string dicom_with_name(std::string_view name, std::string_view sex) {
    std::vector<DicomElement> e = {{0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1"},
                                   {0x0008, 0x0060, "CS", "IO"},
                                   {0x0010, 0x0010, "PN", std::string(name)}};
    // An empty sex leaves the element out altogether instead of writing one of zero length. It
    // goes between the name and the last element because DICOM tags have to ascend.
    if (!sex.empty()) e.push_back({0x0010, 0x0040, "CS", std::string(sex)});
    e.push_back({0x0028, 0x0010, "US", std::string("\x10\x00", 2)});
    return dicom(e);
}

std::string bmp(const BmpSpec& spec) {
    const bool palette = spec.bits == 8;
    const std::uint32_t header = 40;
    const std::uint32_t masks = spec.compression == 3 ? 12 : 0;
    const std::uint32_t palette_bytes = palette ? 256 * 4 : 0;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16
    // bytes, one more than the 15 used.
    const std::uint32_t row = static_cast<std::uint32_t>((spec.width * spec.bits + 31) / 32 * 4);
    // Where the pixels start: 54 for plain 24-bit, 66 with bit-field masks, 1078 with a palette.
    const std::uint32_t offset = 14 + header + masks + palette_bytes;
    std::string s = "BM";
    put32(s, offset + row * spec.height);
    put32(s, 0);
    put32(s, offset);
    put32(s, header);
    put32(s, static_cast<std::uint32_t>(spec.width));
    // A negative height marks rows stored top first; -3 is written as 0xFFFFFFFD.
    put32(s, static_cast<std::uint32_t>(spec.top_down ? -spec.height : spec.height));
    put16(s, 1);
    put16(s, static_cast<std::uint32_t>(spec.bits));
    put32(s, spec.compression);
    put32(s, row * spec.height);
    put32(s, 2835);
    put32(s, 2835);
    put32(s, 0);
    put32(s, 0);
    if (spec.compression == 3) {  // fields in an unusual order: blue high, red low
        put32(s, 0x000000FF);
        put32(s, 0x0000FF00);
        put32(s, 0x00FF0000);
    }
    if (palette) {
        for (int i = 0; i < 256; ++i) {
            // gray: entry i is gray i; colour: entry i is (i, 255 - i, 7)
            const int r = i, g = spec.gray_palette ? i : 255 - i, b = spec.gray_palette ? i : 7;
            s += static_cast<char>(b);
            s += static_cast<char>(g);
            s += static_cast<char>(r);
            s += '\0';
        }
    }
    for (int i = 0; i < spec.height; ++i) {
        // y is the row in the picture, i the row in the file. Bottom-up with height 3, the first
        // row written is y = 2.
        const int y = spec.top_down ? i : spec.height - 1 - i;
        std::string r;
        for (int x = 0; x < spec.width; ++x) {
            const auto gray = static_cast<char>(x * 40 + y * 7);
            const auto red = static_cast<char>(x * 40), green = static_cast<char>(y * 50), blue = static_cast<char>(200);
            if (palette) {
                r += gray;
            } else if (spec.bits == 24) {
                r += blue, r += green, r += red;
            } else if (spec.compression == 3) {
                // Bytes go red, green, blue to fit the masks above, whereas the other true-colour
                // forms go blue first. The 0x80 in the fourth byte belongs to no channel, so a
                // reader that mixes it in gives wrong colours.
                r += red, r += green, r += blue, r += '\x80';
            } else {
                r += blue, r += green, r += red, r += '\x80';
            }
        }
        r.resize(row, '\0');
        s += r;
    }
    return s;
}

std::string iosm_block(float width, float height, const std::vector<std::uint16_t>& samples, std::size_t gap,
                       std::size_t tail) {
    // The gap lies between the header and the samples and is not counted in the area, so a reader
    // has to find the samples from the block's end. The 0x5A filler would show up in the pixels if
    // it started too early.
    std::string s(64 + gap, '\x5A');
    // Three samples and no tail give an area of 6 in a 70-byte block; a tail counts as part of the
    // area.
    const std::uint32_t area = static_cast<std::uint32_t>(samples.size() * 2 + tail);
    std::memcpy(&s[24], &area, 4);
    std::memcpy(&s[44], &width, 4);
    std::memcpy(&s[48], &height, 4);
    for (const auto v : samples) put16(s, v);
    s.append(tail, '\x33');
    return s;
}

std::string zstd_compress(std::string_view bytes) {
    // With a buffer of the bound's size one call is enough; the unused end is cut off below.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

void make_patient_db(const std::filesystem::path& path, const std::vector<PatientRow>& rows, bool with_table) {
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Without the Patient table the file is still a valid database, so it opens and the lookup's
    // query is what fails.
    if (with_table)
        sqlite3_exec(db, "CREATE TABLE Patient (id TEXT PRIMARY KEY, last_name TEXT, first_name TEXT, sex TEXT)",
                     nullptr, nullptr, nullptr);
    else
        sqlite3_exec(db, "CREATE TABLE Other (id TEXT)", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO Patient VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
        // Same order as the table's columns. Binding them keeps an id such as "' OR 1=1 --" plain
        // text.
        const std::string* values[] = {&r.id, &r.last_name, &r.first_name, &r.sex};
        for (int i = 0; i < 4; ++i) {
            // Parameters count from 1. The marker text stands for NULL, which keeps NULL distinct
            // from an empty string.
            if (*values[i] == "\x01null") sqlite3_bind_null(st, i + 1);
            else sqlite3_bind_text(st, i + 1, values[i]->data(), static_cast<int>(values[i]->size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
        // Needed before sqlite3_close, which refuses to close while a statement is open.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

}  // namespace molarix::xray::testing
