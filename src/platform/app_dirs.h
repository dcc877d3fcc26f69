#pragma once

// Folders the desktop session and the installation name for us.

#include <filesystem>
#include <optional>

namespace molarix::app_dirs {

// The Desktop the session names (user-dirs.dirs), else "~/Desktop"; nothing when the user has
// no home folder at all.
std::optional<std::filesystem::path> desktop();

// The folder that holds the installed program's own resources: the executable's folder.
std::optional<std::filesystem::path> resources();

}  // namespace molarix::app_dirs
