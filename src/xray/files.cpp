/*
 * Creates the bridge's private folder and reads and writes its files through the platform's file
 * layer. Failures come back as the system's text, and both writers share one owner-only mode.
 */
#include "xray/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.h"

namespace molarix::xray {
namespace {

constexpr mode_t PRIVATE_FILE = 0600;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        // Missing parents get the default permissions; 0700 applies to the last folder only.
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // EEXIST is fine: an earlier run, or another thread just now, may have made the folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    // mkdir also reports EEXIST for a plain file of that name, which only this check catches.
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message());
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = file_io::replace(path, bytes, PRIVATE_FILE); !written)
        return std::unexpected(written.error().message());
    return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    const auto created = file_io::create_exclusive(path, bytes, PRIVATE_FILE);
    if (!created) return std::unexpected(created.error().message());
    return *created;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto bytes = file_io::read(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

}  // namespace molarix::xray
