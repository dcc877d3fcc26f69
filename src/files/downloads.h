#pragma once

// Files that the CRM page hands over: saved where the user chooses, then opened or revealed,
// but only those saved during this run.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace molarix::files {

inline constexpr std::size_t MAX_DOWNLOAD = 64u << 20;
// Saves a window may have waiting behind its open save dialog; later ones are refused.
inline constexpr std::size_t MAX_WAITING_SAVES = 3;

// "Forbidden caller" unless the caller is the main window.
std::optional<std::string> guard(const shell::Caller& caller);

// The last component of the offered name, without characters that file systems or file
// managers trip over; never empty, at most 150 characters and 255 bytes, its extension kept.
std::string clean_name(std::string_view offered);
// One filter for the name's extension when it has one of 1 to 8 bytes.
std::vector<shell::FileFilter> filters_for(std::string_view clean);
// The user's Downloads folder, or empty when the system reports none.
std::string downloads_folder();

// The path written, or nothing when the user cancelled.
using Saved = std::expected<std::optional<std::string>, std::string>;
// Asks the user where to save, then writes there. `answered` runs once, from any thread; no
// thread waits for the user meanwhile. One save dialog per window at a time.
void save_download(const std::string& window, std::string_view name, std::string data,
                   std::function<void(Saved)> answered);
std::expected<std::filesystem::path, std::string> known(std::string_view path);
std::expected<void, std::string> open_saved_file(std::string_view path);
std::expected<void, std::string> reveal_saved_file(std::string_view path);

// At a start: the folders downloads were saved into are remembered in `data_dir` from now on,
// and the temporary files an earlier run left there, cut by its end, are removed in the
// background.
void prepare(const std::filesystem::path& data_dir);
// The removal itself: only files named as our writer names them, and none of this process.
void remove_leftovers(const std::filesystem::path& data_dir);

}  // namespace molarix::files
