#include "lib/rows.h"

namespace molarix {

void add_desktop_rows(std::vector<Command>&) {}

}  // namespace molarix
