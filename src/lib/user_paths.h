#pragma once

// Where the user's home and the running program are, as the system reports them.

#include <filesystem>
#include <optional>

namespace molarix {

// HOME when set and absolute; nothing otherwise.
std::optional<std::filesystem::path> home_dir();
// The running executable's path; nothing when the system does not tell it.
std::optional<std::filesystem::path> executable_path();

}  // namespace molarix
