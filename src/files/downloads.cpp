#include "files/downloads.h"

#include <mutex>
#include <set>

#include <glib.h>

#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix::files {
namespace {

constexpr std::size_t MAX_NAME = 150;
constexpr std::size_t MAX_FILTER_EXTENSION = 8;
// Whole Base64 groups, so that every piece but the last decodes on its own: 1 MiB of bytes.
constexpr std::size_t DECODE_PIECE = 4 * (1u << 18);

// The paths saved in this run; compared as paths, component by component.
struct Saved {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

Saved& saved() {
    static Saved s;
    return s;
}

bool troublesome(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

}  // namespace

std::optional<std::string> guard(const shell::Caller& caller) {
    if (caller.label == "main") return std::nullopt;
    return "Forbidden caller";
}

std::string clean_name(std::string_view offered) {
    std::u32string name = *utf8::decode(utf8::lossy(offered));
    if (const auto slash = name.find_last_of(U"/\\"); slash != std::u32string::npos) name.erase(0, slash + 1);
    for (char32_t& c : name)
        if (troublesome(c)) c = U'_';
    std::u32string_view view(name);
    while (!view.empty() && utf8::is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && utf8::is_space(view.back())) view.remove_suffix(1);
    while (!view.empty() && (view.back() == U'.' || view.back() == U' ')) view.remove_suffix(1);
    if (view.empty()) return "Molarix";
    return utf8::encode(view.substr(0, MAX_NAME));
}

std::vector<shell::FileFilter> filters_for(std::string_view clean) {
    const auto dot = clean.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view extension = clean.substr(dot + 1);
    if (extension.empty() || extension.size() > MAX_FILTER_EXTENSION) return {};
    // The dialog's filter text has its own syntax ("Name (*.a *.b);;..."), with no way to escape
    // it; an extension that would break it gets no filter.
    if (extension.find_first_of(" \t;()[]{}*?") != std::string_view::npos) return {};
    return {shell::FileFilter{.name = utf8::upper(extension), .extensions = {std::string(extension)}}};
}

std::string downloads_folder() {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : "";
}

std::expected<std::optional<std::string>, std::string> save_download(const std::string& window, std::string_view name,
                                                                     std::string data) {
    // Checking the whole text needs no memory; the bytes are decoded only once a place is chosen,
    // piece by piece straight into the file, so a large download is never held twice.
    const auto size = base64::decoded_size(data);
    if (!size) return std::unexpected("Invalid data");
    if (*size > MAX_DOWNLOAD) return std::unexpected("File too large");

    const std::string clean = clean_name(name);
    const auto chosen = shell::save_dialog(window, clean, downloads_folder(), filters_for(clean));
    if (!chosen) return std::optional<std::string>{};

    const std::filesystem::path path(*chosen);
    const std::string_view text(data);
    const file_io::Producer decode = [text](const file_io::Sink& sink) -> std::expected<void, std::error_code> {
        for (std::size_t at = 0; at < text.size(); at += DECODE_PIECE) {
            const auto bytes = base64::decode(text.substr(at, DECODE_PIECE));
            if (!bytes) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
            if (auto written = sink(*bytes); !written) return written;
        }
        return {};
    };
    // 0666 so that the umask decides the mode of a new file, as for any file the user saves.
    if (auto written = file_io::replace_streamed(path, decode, 0666); !written) {
        log::warn("save_download write failed: {}", written.error().message());
        return std::unexpected("write_failed");
    }
    log::info("save_download: {} bytes", *size);
    {
        auto& s = saved();
        std::lock_guard lock(s.mutex);
        s.paths.insert(path);
    }
    return std::optional<std::string>{utf8::lossy(*chosen)};
}

std::expected<std::filesystem::path, std::string> known(std::string_view path) {
    const std::filesystem::path wanted(path);
    auto& s = saved();
    std::lock_guard lock(s.mutex);
    const auto it = s.paths.find(wanted);
    if (it == s.paths.end()) return std::unexpected("Unknown file");
    return *it;
}

std::expected<void, std::string> open_saved_file(std::string_view path) {
    const auto file = known(path);
    if (!file) return std::unexpected(file.error());
    return shell::open_with_default(file->string());
}

std::expected<void, std::string> reveal_saved_file(std::string_view path) {
    const auto file = known(path);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(std::filesystem::absolute(*file, ec), ec);
    if (ec) return std::unexpected(ec.message());
    return shell::reveal_in_file_manager(resolved.string());
}

}  // namespace molarix::files
