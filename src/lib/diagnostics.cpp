#include "lib/diagnostics.h"

namespace molarix {

void register_diagnostics_hotkey() {}
void open_password_window() {}

}  // namespace molarix
