#include "lib/rows.h"

namespace molarix {

void add_microscope_rows(std::vector<Command>&) {}

}  // namespace molarix
