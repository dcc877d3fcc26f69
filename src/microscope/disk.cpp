#include "microscope/disk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

namespace molarix::microscope {
namespace {

// Enough for the disk to have to find room for it, small enough to cost nothing.
constexpr std::size_t PROBE_SIZE = 4096;

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes the probe into a fresh file; the first failure, or nothing.
std::optional<std::error_code> probe(int fd) {
    const std::string block(PROBE_SIZE, '\0');
    std::size_t written = 0;
    while (written < block.size()) {
        const ssize_t n = ::write(fd, block.data() + written, block.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return last_error();
    return std::nullopt;
}

}  // namespace

std::string desktop_fault_text(std::error_code ec) {
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) return std::string(NO_ROOM);
    return fmt::format("Не удаётся записать на Рабочий стол: {}", ec.message());
}

std::optional<std::string> desktop_fault(const std::filesystem::path& folder, std::uintmax_t room) {
    std::string name = (folder / ".molarix-probe-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return desktop_fault_text(last_error());
    auto failed = probe(fd);
    if (::close(fd) != 0 && !failed) failed = last_error();
    ::unlink(name.c_str());
    if (failed) return desktop_fault_text(*failed);

    // After the probe, so that a disk that takes nothing at all is not said to be only full.
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return desktop_fault_text(last_error());
    if (static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize < room) return std::string(NO_ROOM);
    return std::nullopt;
}

}  // namespace molarix::microscope
