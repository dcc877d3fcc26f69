#pragma once

// Builders of the files the imaging programs write, byte by byte, and a scratch folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace molarix::xray::testing {

struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_all(const std::filesystem::path& path);

struct DicomElement {
    std::uint16_t group;
    std::uint16_t element;
    std::string vr;
    std::string value;
    std::uint32_t length_override = 0;  // when non-zero, written instead of the value's size
};
// Preamble, "DICM", then the elements in explicit VR little endian.
std::string dicom(const std::vector<DicomElement>& elements);
std::string dicom_with_name(std::string_view name, std::string_view sex = "");

struct BmpSpec {
    int width = 4;
    int height = 3;
    int bits = 24;
    bool top_down = false;
    std::uint32_t compression = 0;
    bool gray_palette = true;  // 8-bit only
};
// Pixel (x, y) counted from the top has the value (x * 40 + y * 7) in every channel of gray
// pictures, and (x * 40, y * 50, 200) as RGB otherwise.
std::string bmp(const BmpSpec& spec);

// The decompressed form of a NanoPix image.
std::string iosm_block(float width, float height, const std::vector<std::uint16_t>& samples,
                       std::size_t gap = 0, std::size_t tail = 0);
std::string zstd_compress(std::string_view bytes);

// A NanoPix patient database with the given rows (NULL where the text is "\x01null").
struct PatientRow {
    std::string id;
    std::string last_name;
    std::string first_name;
    std::string sex;
};
void make_patient_db(const std::filesystem::path& path, const std::vector<PatientRow>& rows, bool with_table = true);

}  // namespace molarix::xray::testing
