#include "lib/updater.h"

namespace molarix {

void schedule_update_checker(AppState&) {}
void open_update_toast(AppState&) {}

}  // namespace molarix
