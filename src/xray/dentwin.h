#pragma once

// DentWin images: a BMP under <card>/image/display/ whose patient is named in the DICOM file of
// the same stem under <card>/image/dcm/.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "xray/state.h"

namespace molarix::xray {

// The text of one DICOM element value: UTF-8 as it is, anything else read as Latin-1; NULs and
// white space trimmed from both ends.
std::string dicom_text(std::string_view value);

struct DicomPatient {
    bool has_name = false;
    std::string last_name;
    std::string first_name;
    std::string sex;
};

// Walks the leading explicit-VR little-endian elements of a whole DICOM file up to the patient
// group. Stops quietly at anything it cannot follow; what was found before is kept.
DicomPatient walk_dicom(std::string_view file);

struct DentwinPatient {
    std::string last_name;
    std::string first_name;
    std::string sex;
    std::string card;
    std::string stem;
};

// Waits for the DICOM file (`timing`'s steps) and reads the patient from it. The BMP itself is
// decoded by the caller.
std::expected<DentwinPatient, std::string> read_dentwin(const std::filesystem::path& bmp, const Timing& timing);

}  // namespace molarix::xray
