#pragma once

// Files that the CRM page hands over: saved where the user chooses, then opened or revealed,
// but only those saved during this run.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace molarix::files {

inline constexpr std::size_t MAX_DOWNLOAD = 64u << 20;

// "Forbidden caller" unless the caller is the main window.
std::optional<std::string> guard(const shell::Caller& caller);

// The last component of the offered name, without characters that file systems or file
// managers trip over; never empty, at most 150 characters.
std::string clean_name(std::string_view offered);
// One filter for the name's extension when it has one of 1 to 8 bytes.
std::vector<shell::FileFilter> filters_for(std::string_view clean);
// The user's Downloads folder, or empty when the system reports none.
std::string downloads_folder();

// The path written, or nothing when the user cancelled.
std::expected<std::optional<std::string>, std::string> save_download(const std::string& window, std::string_view name,
                                                                     std::string data);
std::expected<std::filesystem::path, std::string> known(std::string_view path);
std::expected<void, std::string> open_saved_file(std::string_view path);
std::expected<void, std::string> reveal_saved_file(std::string_view path);

}  // namespace molarix::files
