#pragma once

// The bridge's own files hold patient data and a device secret: folders for the user only,
// files written whole under a temporary name so that no reader sees half of one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace molarix::xray {

// Creates `dir` (mode 0700) and any missing parents; the operating system's text on failure.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` (mode 0600) in one step.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` (mode 0600) to `path` only if nothing of that name exists; false on a clash.
std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace molarix::xray
