#pragma once

// The durable list of images the watcher has seen but whose shots are not queued yet. A path
// goes in when its first change is seen and out once its shot is queued or its failure is in the
// journal; what is left at the next start is taken up once more, and only once.

#include <filesystem>
#include <vector>

#include "xray/state.h"

namespace molarix::xray {

std::filesystem::path seen_file(const XrayState& state);

void remember_seen(XrayState& state, const std::filesystem::path& image);
void forget_seen(XrayState& state, const std::filesystem::path& image);
// An image thread of this process has taken the image up.
void mark_seen_busy(XrayState& state, const std::filesystem::path& image);

// The images left over that no thread of this process handles, each marked as tried again;
// those tried again once already are dropped instead.
std::vector<std::filesystem::path> take_leftover_seen(XrayState& state);

}  // namespace molarix::xray
