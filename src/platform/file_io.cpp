#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace molarix::file_io {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A name beside `path` that no other writer uses: this process's id and a count of its own. Its
// length is fixed, so a target whose name is as long as the file system allows still works.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.parent_path() /
           fmt::format(".mx-{:08x}{:08x}.part", static_cast<unsigned>(::getpid()), counter++);
}

// Writes a file that must not exist yet; it is removed again when anything fails. `keep_mode`
// sets the permission bits exactly, past the umask.
std::expected<void, std::error_code> write_new(const std::filesystem::path& path, const Producer& produce, mode_t mode,
                                               std::optional<mode_t> keep_mode = std::nullopt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code failure;
    if (keep_mode && ::fchmod(fd, *keep_mode) != 0) failure = last_error();
    const Sink sink = [fd](std::string_view bytes) -> std::expected<void, std::error_code> {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_error());
            if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
            done += static_cast<std::size_t>(n);
        }
        return {};
    };
    if (!failure)
        if (auto produced = produce(sink); !produced) failure = produced.error();
    if (!failure && ::fsync(fd) != 0) failure = last_error();
    if (::close(fd) != 0 && !failure) failure = last_error();
    if (failure) {
        ::unlink(path.c_str());
        return std::unexpected(failure);
    }
    return {};
}

Producer whole(std::string_view bytes) {
    return [bytes](const Sink& sink) { return sink(bytes); };
}

std::expected<void, std::error_code> put_in_place(const std::filesystem::path& path, const Producer& produce,
                                                  mode_t mode, std::optional<mode_t> keep_mode) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, produce, mode, keep_mode); !written) return written;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto failure = last_error();
        ::unlink(temporary.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> link_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        if (ec || !std::filesystem::is_symlink(status)) return path;
        const auto next = std::filesystem::read_symlink(path, ec);
        if (ec) return std::unexpected(ec);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}


std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    return put_in_place(path, whole(bytes), mode, std::nullopt);
}

std::expected<void, std::error_code> replace_streamed(const std::filesystem::path& path, const Producer& produce,
                                                      mode_t mode) {
    const auto target = link_target(path);
    if (!target) return std::unexpected(target.error());
    std::optional<mode_t> keep_mode;
    if (struct stat st{}; ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
    return put_in_place(*target, produce, mode, keep_mode);
}

std::expected<bool, std::error_code> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode) {
    const auto temporary = temporary_beside(path);
    if (auto written = write_new(temporary, whole(bytes), mode); !written) return std::unexpected(written.error());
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

std::string describe(std::error_code error) {
    std::string_view words;
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
            case ENOSPC: words = "на диске нет места"; break;
            case EDQUOT: words = "исчерпана квота диска"; break;
            case EROFS: words = "диск доступен только для чтения"; break;
            case EACCES:
            case EPERM: words = "нет прав на запись"; break;
            case EIO: words = "ошибка ввода-вывода диска"; break;
            default: break;
        }
    }
    if (words.empty()) return error.message();
    return fmt::format("{} ({})", words, error.message());
}

bool is_temporary_name(std::string_view name) {
    const auto digits = [](std::string_view s, std::string_view set) {
        return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
    };
    if (!name.starts_with('.') || !name.ends_with(".part")) return false;
    name.remove_suffix(5);
    // The form written now: ".mx-" and sixteen hexadecimal digits.
    if (name.starts_with(".mx-") && name.size() == 4 + 16) return digits(name.substr(4), "0123456789abcdef");
    // The form earlier versions wrote: ".{name}.{pid}-{count}".
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos || !digits(name.substr(dash + 1), "0123456789")) return false;
    name = name.substr(0, dash);
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 1 && digits(name.substr(dot + 1), "0123456789");
}

std::size_t remove_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& also) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (!is_temporary_name(name) || (also && !also(name)) ||
            !std::filesystem::is_regular_file(it->symlink_status(ignored)))
            continue;
        if (std::filesystem::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

}  // namespace molarix::file_io
