#include "xray/state.h"

namespace molarix::xray {

void autostart(XrayState&) {}

}  // namespace molarix::xray
