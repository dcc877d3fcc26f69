#include "files/downloads.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "platform/base64.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix::files {
namespace {

constexpr std::size_t MAX_NAME = 150;
constexpr std::size_t MAX_FILTER_EXTENSION = 8;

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

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<int, std::error_code> create_temporary(const std::filesystem::path& folder, std::filesystem::path& temp) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = folder / fmt::format(".molarix-{:08x}.part", random());
        // 0666 so that the umask decides the final mode, as for any file the user saves.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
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
    return {shell::FileFilter{.name = utf8::upper(extension), .extensions = {std::string(extension)}}};
}

std::string downloads_folder() {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : "";
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp;
    const auto fd = create_temporary(target.parent_path().empty() ? "." : target.parent_path(), temp);
    if (!fd) return std::unexpected(fd.error());
    std::error_code failure;
    for (std::size_t done = 0; done < bytes.size() && !failure;) {
        const ssize_t n = ::write(*fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) failure = last_error();
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (!failure && ::fsync(*fd) != 0) failure = last_error();
    if (::close(*fd) != 0 && !failure) failure = last_error();
    if (!failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = last_error();
    if (failure) {
        ::unlink(temp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> save_download(const std::string& window, std::string_view name,
                                                                     std::string data) {
    // The size is known from the text before anything is decoded, so a huge text costs nothing more.
    const auto size = base64::decoded_size(data);
    if (!size) return std::unexpected("Invalid data");
    if (*size > MAX_DOWNLOAD) return std::unexpected("File too large");
    auto bytes = base64::decode(data);
    if (!bytes) return std::unexpected("Invalid data");
    std::string().swap(data);

    const std::string clean = clean_name(name);
    const auto chosen = shell::save_dialog(window, clean, downloads_folder(), filters_for(clean));
    if (!chosen) return std::optional<std::string>{};

    const std::filesystem::path path(*chosen);
    if (auto written = write_file(path, *bytes); !written) {
        log::warn("save_download write failed: {}", written.error().message());
        return std::unexpected("write_failed");
    }
    log::info("save_download: {} bytes", bytes->size());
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
