#include "lib/rows.h"

namespace molarix {

void add_terminal_rows(std::vector<Command>&) {}

}  // namespace molarix
