#pragma once

// The bridge's own files hold patient data and a device secret: folders for the user only,
// files written whole under a temporary name so that no reader sees half of one. Errors keep
// the system's code, so that a full disk can be told apart from other faults.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace molarix::xray {

// Creates `dir` (mode 0700) and any missing parents.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` (mode 0600) in one step.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` (mode 0600) to `path` only if nothing of that name exists; false on a clash.
std::expected<bool, std::error_code> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

// A file that is gone already counts as removed.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace molarix::xray
