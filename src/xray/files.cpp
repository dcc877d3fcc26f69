#include "xray/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.h"

namespace molarix::xray {
namespace {

constexpr mode_t PRIVATE_FILE = 0600;

}  // namespace

std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    return file_io::replace(path, bytes, PRIVATE_FILE);
}

std::expected<bool, std::error_code> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    return file_io::create_exclusive(path, bytes, PRIVATE_FILE);
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) { return file_io::read(path); }

}  // namespace molarix::xray
