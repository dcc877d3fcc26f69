#pragma once

// The desktop's own reading of a desktop entry file.

#include <filesystem>

namespace molarix::desktop_entry {

// Whether GIO, the reader the session's autostart uses, takes the entry at `file` as one it can
// start: it skips an entry it cannot parse, whose program it cannot find, or that is hidden.
bool launchable(const std::filesystem::path& file);

}  // namespace molarix::desktop_entry
