/*
 * Prepares the values of a shot and converts the shot to and from JSON. The helpers turn a card
 * number, a sex entry, a file's time and a picture into the strings that the record holds. to_text
 * writes its JSON directly through append_json_string, so the large Base64 picture is not copied
 * into a JSON tree first; from_json reads the same eight keys back. Apart from shot_at, which
 * looks at the file and the clock, results depend on the arguments alone.
 */
#include "xray/shot.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/image/jpeg.h"
#include "platform/image/resample.h"
#include "platform/local_time.h"
#include "platform/utf8.h"
#include "xray/text.h"

namespace molarix::xray {

// Appends the text as a quoted JSON string, copying whole runs between characters that need
// escaping. For a"b the quote at index 1 sends out a and then the escaped quote, plain becomes 2,
// and the final append adds b.
void append_json_string(std::string& out, std::string_view text) {
    // Only valid UTF-8 goes out as it is; anything else as the tree's writer would give it.
    if (!utf8::valid(text)) return append_json_string(out, utf8::lossy(text));
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The byte is unsigned here, so the parts of multi-byte UTF-8 characters, 0x80 and up,
        // stay in the plain run.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        out.push_back('\\');
        switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default: out.append("u00"), out.push_back(HEX[c >> 4]), out.push_back(HEX[c & 0x0F]);
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// The keys and their order must match to_json, and from_json needs all of them.
std::string Shot::to_text() const {
    const std::pair<const char*, const std::string*> fields[] = {
        {"device", &device}, {"deviceRef", &device_ref}, {"lastName", &last_name}, {"firstName", &first_name},
        {"sex", &sex},       {"shotAt", &shot_at},       {"fileName", &file_name}, {"jpeg", &jpeg}};
    std::string out;
    // The picture makes up nearly all of the text; reserving its length plus room for the short
    // fields avoids repeated regrowing.
    out.reserve(jpeg.size() + 512);
    out.push_back('{');
    for (const auto& [key, value] : fields) {
        // A length of 1 means only the opening brace is there, so the first key gets no comma.
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        out.append(key);
        out.append("\":");
        append_json_string(out, *value);
    }
    out.push_back('}');
    return out;
}

nlohmann::ordered_json Shot::to_json() const {
    return {{"device", device},       {"deviceRef", device_ref}, {"lastName", last_name}, {"firstName", first_name},
            {"sex", sex},             {"shotAt", shot_at},       {"fileName", file_name}, {"jpeg", jpeg}};
}

// Unlike the settings, nothing has a default: one missing or non-string key rejects the shot.
// Empty strings are accepted and other keys ignored.
std::optional<Shot> Shot::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Shot shot;
    const std::pair<const char*, std::string*> fields[] = {
        {"device", &shot.device},       {"deviceRef", &shot.device_ref}, {"lastName", &shot.last_name},
        {"firstName", &shot.first_name}, {"sex", &shot.sex},             {"shotAt", &shot.shot_at},
        {"fileName", &shot.file_name},   {"jpeg", &shot.jpeg}};
    for (const auto& [key, field] : fields) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return shot;
}

// A card made of up to 128 ASCII letters, digits, hyphens, dots and underscores is used unchanged.
// Any other becomes x and the hex of its bytes: 12/3 gives x31322f33, and an empty card gives x.
std::string device_ref(std::string_view card) {
    const bool plain = !card.empty() && card.size() <= 128 && std::all_of(card.begin(), card.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    if (plain) return std::string(card);
    std::string ref = "x";
    // 63 bytes make 126 digits, 127 characters with the x, which stays within the 128 allowed
    // above.
    for (const char c : card.substr(0, 63)) ref += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return ref;
}

// Case and outer spaces do not matter, so " F " gives female. Everything not listed, an empty
// entry included, gives male.
std::string normalize_sex(std::string_view sex) {
    const std::string s = utf8::lower(text::trim(sex));
    const bool female = s == "f" || s == "ж" || s == "female" || s == "жен" || s == "женский";
    return female ? "female" : "male";
}

// Trimming removes the joining space when one of the names is empty; with both empty the label is
// empty.
std::string patient_label(const Shot& shot) { return text::trim(shot.last_name + " " + shot.first_name); }

std::string shot_at(const std::filesystem::path& image) {
    // The current time stands in when the file's modification time cannot be read, so the field is
    // filled either way.
    auto at = local_time::Clock::now();
    struct stat st{};
    if (::stat(image.c_str(), &st) == 0) {
        at = local_time::Clock::time_point(std::chrono::duration_cast<local_time::Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    return local_time::format(at, "%Y-%m-%dT%H:%M");
}

Fit fit_size(std::uint32_t width, std::uint32_t height) {
    if (width <= MAX_SIDE && height <= MAX_SIDE) return {width, height};
    // The smaller ratio rules, so both sides fit and the proportions stay. A picture twice
    // MAX_SIDE wide and exactly MAX_SIDE high gets 0.5 and ends as MAX_SIDE by half of it. Smaller
    // pictures are not enlarged.
    const double ratio = std::min(double{MAX_SIDE} / width, double{MAX_SIDE} / height);
    const auto side = [ratio](std::uint32_t v) {
        // The floor of 1 is for very thin pictures: at a ratio of 0.1 a height of 4 would round to
        // 0, and the picture would have no rows.
        return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
    };
    return {side(width), side(height)};
}

// Taken by value so that the scaled picture can replace it. One that already fits skips the
// resampling and keeps its samples until compression.
std::expected<std::string, std::string> encode_jpeg(image::Image picture) {
    const Fit fit = fit_size(picture.width, picture.height);
    if (fit.width != picture.width || fit.height != picture.height)
        picture = image::resize_lanczos3(picture, fit.width, fit.height);
    const auto jpeg = image::encode_jpeg(picture, JPEG_QUALITY);
    if (!jpeg) return std::unexpected(fmt::format("сжатие: {}", jpeg.error()));
    // Base64 because the bytes go into a JSON string, which cannot hold raw binary data.
    return base64::encode({reinterpret_cast<const char*>(jpeg->data()), jpeg->size()});
}

}  // namespace molarix::xray
