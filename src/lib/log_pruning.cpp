#include "lib/log_pruning.h"

namespace molarix {

void cleanup_old_logs() {}

}  // namespace molarix
