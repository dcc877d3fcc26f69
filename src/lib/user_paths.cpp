/*
 * Reads the home directory from the environment and the program's own path from the /proc link,
 * reporting an unusable answer as nothing rather than an error.
 */
#include "lib/user_paths.h"

#include <cstdlib>

namespace molarix {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace molarix
