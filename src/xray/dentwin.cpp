/*
 * Finds out whose image a DentWin BMP is. read_dentwin derives the DICOM path from the BMP's path,
 * waits for that file to appear, checks its signature and passes the bytes to walk_dicom. The walk
 * steps from element to element by their declared lengths and collects name and sex, cleaned by
 * dicom_text. No state is shared between calls.
 */
#include "xray/dentwin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>

#include "xray/files.h"
#include "platform/utf8.h"
#include "xray/text.h"

namespace molarix::xray {
namespace {

// A DICOM file opens with a 128-byte preamble and the four letters DICM, so the first element
// starts at 132.
constexpr std::size_t MAGIC_AT = 128;
constexpr std::size_t FIRST_ELEMENT = 132;
constexpr std::uint16_t PATIENT_GROUP = 0x0010;
constexpr std::uint16_t PATIENT_NAME = 0x0010;
constexpr std::uint16_t PATIENT_SEX = 0x0040;
constexpr const char* NO_DICOM = "не найден файл DICOM с именем пациента";

// These value types have a two-byte length right after the type, an 8-byte header in all. Other
// types have two reserved bytes and a four-byte length, 12 in all. Taking one form for the other
// would misplace every element after it.
constexpr std::array<std::string_view, 21> SHORT_VRS = {"AE", "AS", "AT", "CS", "DA", "DS", "DT",
                                                        "FL", "FD", "IS", "LO", "LT", "PN", "SH",
                                                        "SL", "SS", "ST", "TM", "UI", "UL", "US"};

// The casts to uint8_t stop bytes from 0x80 up being sign-extended. The caller makes sure that at
// + 1 is inside the data.
std::uint16_t u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t u32(std::string_view s, std::size_t at) { return std::uint32_t{u16(s, at)} | std::uint32_t{u16(s, at + 2)} << 16; }

// An error counts as absent, so the wait in read_dentwin simply goes on.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::string dicom_text(std::string_view value) {
    return text::trim(utf8::valid(value) ? std::string(value) : text::latin1_to_utf8(value), true);
}

DicomPatient walk_dicom(std::string_view file) {
    DicomPatient found;
    const std::size_t n = file.size();
    // 132 bytes before the first element plus its shortest header, 8 bytes.
    if (n < 140) return found;
    for (std::size_t p = FIRST_ELEMENT; p + 8 <= n;) {
        const std::uint16_t group = u16(file, p);
        const std::uint16_t element = u16(file, p + 2);
        const std::string_view vr = file.substr(p + 4, 2);
        std::uint64_t length;
        std::size_t value_at;
        if (std::find(SHORT_VRS.begin(), SHORT_VRS.end(), vr) != SHORT_VRS.end()) {
            length = u16(file, p + 6);
            value_at = p + 8;
        } else {
            if (p + 12 > n) break;
            length = u32(file, p + 8);
            // This value marks an undefined length: the end is given by a delimiter, so the
            // element cannot be skipped by counting.
            if (length == 0xFFFFFFFF) break;
            value_at = p + 12;
        }
        // Summed in 64 bits, so a four-byte length near its maximum cannot wrap past the check
        // below.
        const std::uint64_t end = value_at + length;
        if (end > n) break;
        if (group == PATIENT_GROUP) {
            const std::string_view value = file.substr(value_at, static_cast<std::size_t>(length));
            if (element == PATIENT_NAME) {
                const std::string name = dicom_text(value);
                const std::size_t caret = name.find('^');
                // Set even for a blank name, which lets read_dentwin tell a missing name from an
                // empty one.
                found.has_name = true;
                // Carets separate the name's parts: "Doe^Jane^M" gives last name "Doe" and first
                // name "Jane". Without a caret the whole text is the last name.
                found.last_name = text::trim(std::string_view(name).substr(0, caret));
                found.first_name.clear();
                if (caret != std::string::npos) {
                    const std::string_view rest = std::string_view(name).substr(caret + 1);
                    found.first_name = text::trim(rest.substr(0, rest.find('^')));
                }
            } else if (element == PATIENT_SEX) {
                found.sex = dicom_text(value);
            }
        } else if (group > PATIENT_GROUP) {
            // Elements are stored in ascending tag order, so no patient data follows a higher
            // group.
            break;
        }
        // Values take an even number of bytes: an end at 151 moves on to 152.
        p = static_cast<std::size_t>(end + (end & 1));
    }
    return found;
}

std::expected<DentwinPatient, std::string> read_dentwin(const std::filesystem::path& bmp, const Timing& timing) {
    const auto display = bmp.parent_path();
    const auto image = display.parent_path();
    const auto card = image.parent_path();
    // The parent of a root is the root itself, hence the comparisons besides the has_parent_path
    // checks. For 12/image/display/a.bmp the card is 12 and the DICOM file 12/image/dcm/a.dcm.
    if (!bmp.has_parent_path() || !display.has_parent_path() || !image.has_parent_path() || display == bmp ||
        image == display || card == image)
        return std::unexpected("неверный путь");

    const std::string stem = bmp.stem().string();
    if (!bmp.has_stem() || stem.empty() || !utf8::valid(stem)) return std::unexpected("неверное имя файла");

    const auto dicom = image / "dcm" / (stem + ".dcm");
    // Sleeps at most dicom_wait_steps times; with 0 steps the file is looked for once, without
    // waiting.
    for (int slept = 0; !present(dicom) && slept < timing.dicom_wait_steps; ++slept)
        std::this_thread::sleep_for(timing.dicom_wait_step);

    const auto bytes = read_file(dicom);
    if (!bytes || bytes->size() < FIRST_ELEMENT || bytes->compare(MAGIC_AT, 4, "DICM") != 0)
        return std::unexpected(NO_DICOM);
    DicomPatient patient = walk_dicom(*bytes);
    if (!patient.has_name) return std::unexpected(NO_DICOM);
    if (patient.last_name.empty() && patient.first_name.empty())
        return std::unexpected("в DICOM пустое имя пациента");

    return DentwinPatient{.last_name = std::move(patient.last_name),
                          .first_name = std::move(patient.first_name),
                          .sex = std::move(patient.sex),
                          .card = utf8::lossy(card.filename().string()),
                          .stem = stem};
}

}  // namespace molarix::xray
