#include "microscope/state.h"

namespace molarix::microscope {

void stop_stream(StreamState&) {}

}  // namespace molarix::microscope
