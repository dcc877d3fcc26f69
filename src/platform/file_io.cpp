#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace molarix::file_io {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A name beside `path` that no other writer uses: this process's id and a count of its own.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.parent_path() /
           fmt::format(".{}.{}-{}.part", path.filename().string(), static_cast<long>(::getpid()), counter++);
}

// Writes a file that must not exist yet; it is removed again when anything fails.
std::expected<void, std::error_code> write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code failure;
    for (std::size_t done = 0; done < bytes.size() && !failure;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = last_error();
        else if (n == 0) failure = std::make_error_code(std::errc::io_error);
        else done += static_cast<std::size_t>(n);
    }
    if (!failure && ::fsync(fd) != 0) failure = last_error();
    if (::close(fd) != 0 && !failure) failure = last_error();
    if (failure) {
        ::unlink(path.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, bytes, mode); !written) return written;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto failure = last_error();
        ::unlink(temporary.c_str());
        return std::unexpected(failure);
    }
    return {};
}

std::expected<bool, std::error_code> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, bytes, mode); !written) return std::unexpected(written.error());
    // link() never replaces: an existing file of that name stays as it is.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (err == EEXIST) return false;
    return std::unexpected(std::error_code(err, std::generic_category()));
}

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(last_error());
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(last_error());
    return std::move(out).str();
}

bool is_temporary_name(std::string_view name) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!name.starts_with('.') || !name.ends_with(".part")) return false;
    name.remove_suffix(5);
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos || !digits(name.substr(dash + 1))) return false;
    name = name.substr(0, dash);
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 1 && digits(name.substr(dot + 1));
}

}  // namespace molarix::file_io
