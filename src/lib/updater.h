#pragma once

// The update checker and the update window.

#include "lib/state.h"

namespace molarix {

void schedule_update_checker(AppState& state);
void open_update_toast(AppState& state);

}  // namespace molarix
