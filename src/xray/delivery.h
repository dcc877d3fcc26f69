#pragma once

#include <filesystem>

#include "xray/state.h"

namespace molarix::xray {

// Sends one queue file to the CRM server and settles its fate.
void deliver(XrayState& state, const std::filesystem::path& queue_file);

// The body of the process's one retry thread.
void start_retry_loop(XrayState& state);

}  // namespace molarix::xray
