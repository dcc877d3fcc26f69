#pragma once

// The diagnostics shortcut, code window and diagnostics window.

namespace molarix {

void register_diagnostics_hotkey();
void open_password_window();

}  // namespace molarix
