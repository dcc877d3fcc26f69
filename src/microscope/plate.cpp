#include "microscope/plate.h"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "microscope/settings.h"
#include "platform/base64.h"
#include "platform/file_io.h"

namespace molarix::microscope {
namespace {

// The page draws the plate at the frame's size; a PNG of that is a few megabytes at most.
constexpr std::size_t PLATE_BASE64_LIMIT = 16 * 1024 * 1024;
constexpr std::string_view PLATE_TOO_LARGE = "Плашка: больше 12 МБ";
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
// Well above the largest frame; a header claiming more would only make ffmpeg allocate for it.
constexpr std::uint32_t PLATE_SIDE_LIMIT = 8192;

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::string base64_fault(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '/' && c != '=')
            return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    return "Invalid padding";
}

}  // namespace

bool looks_like_png(std::string_view bytes) {
    if (!bytes.starts_with(PNG_SIGNATURE)) return false;
    std::size_t at = PNG_SIGNATURE.size();
    bool header = false;
    bool data = false;
    // Each chunk: length, type, the data, a check sum.
    while (bytes.size() - at >= 12) {
        const std::uint32_t length = big_endian(bytes, at);
        const std::string_view type = bytes.substr(at + 4, 4);
        if (length > bytes.size() - at - 12) return false;
        if (!header) {
            if (type != "IHDR" || length != 13) return false;
            const std::uint32_t width = big_endian(bytes, at + 8);
            const std::uint32_t height = big_endian(bytes, at + 12);
            if (width == 0 || height == 0 || width > PLATE_SIDE_LIMIT || height > PLATE_SIDE_LIMIT) return false;
            header = true;
        } else if (type == "IDAT") {
            data = true;
        } else if (type == "IEND") {
            return data;
        }
        at += 12 + static_cast<std::size_t>(length);
    }
    return false;
}

std::expected<std::filesystem::path, std::string> write_plate(const StreamState& state, std::string_view base64_png) {
    if (base64_png.size() > PLATE_BASE64_LIMIT) return std::unexpected(std::string(PLATE_TOO_LARGE));
    const auto png = base64::decode(base64_png);
    if (!png) return std::unexpected("Плашка: " + base64_fault(base64_png));
    if (!looks_like_png(*png)) return std::unexpected(std::string(PLATE_NOT_PNG));
    if (auto written = file_io::replace(overlay_file(state), *png, 0644); !written)
        return std::unexpected(written.error().message());
    return overlay_file(state);
}

}  // namespace molarix::microscope
