#pragma once

// The program's log: one file in a folder, rolled over past a size, and standard output.
// Lines below info are dropped. Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace molarix::log {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::uintmax_t ROLL_OVER_BYTES = 5'000'000;

// After a failed write (a full disk, a folder gone read-only) the file is tried again at the first
// line after this pause; the lines it missed meanwhile are counted and the count is written into
// it once it works again. Standard output gets every line.
inline constexpr std::chrono::milliseconds RETRY_PAUSE{2000};

// Opens `<folder>/<name>.log`, creating the folder. Until then lines go to standard output only.
void init(const std::filesystem::path& folder, std::string_view name,
          std::chrono::milliseconds retry_pause = RETRY_PAUSE);
void write(Level level, std::string_view line);

// `text` with every control character written as "\xNN" (C1 ones as "\u00NN"), so that a peer's words in a
// line can neither break it nor move the terminal's cursor.
std::string printable(std::string_view text);

// The file being written, empty before init.
std::filesystem::path current_file();

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) { write(Level::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) { write(Level::Warn, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) { write(Level::Error, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) { write(Level::Debug, fmt::format(f, std::forward<A>(a)...)); }

}  // namespace molarix::log
