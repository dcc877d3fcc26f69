#pragma once

// The watched folder and the handling of each new image in it.

#include <expected>
#include <filesystem>
#include <string>

#include "xray/settings.h"
#include "xray/state.h"

namespace molarix::xray {

// The refusal of a folder given other than as a full path: it would mean another folder when the
// program starts from another working folder.
std::string relative_folder(const std::string& folder);

std::expected<void, std::string> start_watcher(XrayState& state, const XraySettings& settings);
void stop_watcher(XrayState& state);

// Whether a reported path is an image of the chosen software that exists as a regular file.
bool accepts(const XraySettings& settings, const std::filesystem::path& path);

// The body of one image's thread: read, convert, queue, deliver.
void process(XrayState& state, const XraySettings& settings, const std::filesystem::path& path);

}  // namespace molarix::xray
