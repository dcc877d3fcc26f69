#pragma once

// NanoPix images: zstd-compressed blocks ending in 16-bit gray samples, in a folder named after
// the card number; patients are rows of the program's SQLite database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "platform/image/image.h"

namespace molarix::xray {

// Decompressed output beyond this is refused: the largest valid image is 10000 × 10000
// samples, 200,000,000 bytes, plus its header.
inline constexpr std::size_t MAX_IOSM_BLOCK = 200'000'000 + (1 << 20);

struct NanopixPatient {
    std::string last_name;
    std::string first_name;
    std::string sex;
};

std::filesystem::path nanopix_database(const std::filesystem::path& folder);
// The name of the image's folder, or "не найден номер карты в пути".
std::expected<std::string, std::string> nanopix_card(const std::filesystem::path& image);
std::expected<NanopixPatient, std::string> nanopix_patient(const std::filesystem::path& database,
                                                           const std::string& card);

// The decompressed block turned into an 8-bit gray picture.
std::expected<image::Image, std::string> decode_iosm_block(std::span<const std::uint8_t> block);
std::expected<image::Image, std::string> iosm_image(const std::filesystem::path& path);

}  // namespace molarix::xray
