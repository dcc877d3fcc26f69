#pragma once

// The folders downloads were written into, remembered across runs: an end in the middle of a
// write may leave a temporary file there, which the next start removes.

#include <filesystem>

namespace molarix::files {

// Before a write to `saved`: its folder (and its link's target folder) joins the record.
void remember_folders_of(const std::filesystem::path& saved);

}  // namespace molarix::files
