#include "xray/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace molarix::xray {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A temporary name beside `path` that no other writer of this process or another one uses.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.parent_path() /
           fmt::format(".{}.{}-{}.part", path.filename().string(), static_cast<long>(::getpid()), counter++);
}

std::expected<void, std::string> write_new(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(errno_text(err));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message());
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, bytes); !written) return written;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(err));
    }
    return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, bytes); !written) return std::unexpected(written.error());
    // link() never replaces: an existing file of that name stays as it is.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (err == EEXIST) return false;
    return std::unexpected(errno_text(err));
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(errno_text(errno));
    return std::move(out).str();
}

}  // namespace molarix::xray
