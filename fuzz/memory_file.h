#pragma once

// Readers that take a path get the fuzzer's bytes through one anonymous in-memory file, reached
// by its /proc path and rewritten for every input: nothing touches the disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace molarix::fuzz {

inline std::filesystem::path memory_file(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("molarix-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace molarix::fuzz
