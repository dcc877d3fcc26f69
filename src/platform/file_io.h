#pragma once

// Whole-file reads and writes where no reader may ever see half a file: bytes go to a temporary
// file beside the target first and take its name only once written and flushed.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace molarix::file_io {

// Puts `bytes` at `path` in one step, replacing what was there; the file gets `mode` (less the
// umask). On failure the old file, if any, stays as it was.
std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Like replace, but never over an existing file: false when `path` exists already.
std::expected<bool, std::error_code> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode);

std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// The file a link finally names, also when that file does not exist yet; `path` itself when it
// is not a link. The writers above write there, their temporary files beside it.
std::expected<std::filesystem::path, std::error_code> link_target(std::filesystem::path path);

// The reason of a failed file operation for the user: Russian words where the disk is at fault,
// then the system's own, e.g. "на диске нет места (No space left on device)".
std::string describe(std::error_code error);

// Whether `name` has the form of the temporary files written above (left behind by a crash).
bool is_temporary_name(std::string_view name);

// Deletes what a writer cut short left in `folder`: regular files with the temporary form only
// (and, given `also`, only those whose name it admits), nothing below it; how many went. Call it
// only when no writer it admits can be at work there.
std::size_t remove_leftovers(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view name)>& also = nullptr);

// Hands out pieces of a file being written; an error stops the writing.
using Sink = std::function<std::expected<void, std::error_code>(std::string_view piece)>;
using Producer = std::function<std::expected<void, std::error_code>(const Sink& sink)>;

// Like replace, with the bytes handed over piece by piece by `produce`, so that a large file is
// never whole in memory. When `path` is a link, its target is replaced; an existing file keeps
// its permission bits.
std::expected<void, std::error_code> replace_streamed(const std::filesystem::path& path, const Producer& produce,
                                                      mode_t mode);

}  // namespace molarix::file_io
