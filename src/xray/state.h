#pragma once

namespace molarix::xray {

// Shared state of the X-ray bridge; filled in as the bridge is built.
struct XrayState {};

// Starts the folder watcher at program start when the bridge is switched on.
void autostart(XrayState& state);

}  // namespace molarix::xray
