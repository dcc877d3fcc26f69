#include "xray/delivery.h"

namespace molarix::xray {

// Upload is not wired yet: queued shots stay in the queue folder until it is.
void deliver(XrayState&, const std::filesystem::path&) {}

void start_retry_loop(XrayState&) {}

}  // namespace molarix::xray
