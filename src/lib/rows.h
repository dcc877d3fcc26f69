#pragma once

// The command table is one table assembled from one rows file per subsystem, so that a command's
// row is found from its name.

#include <vector>

#include "lib/commands.h"

namespace molarix {

void add_login_rows(std::vector<Command>& table);
void add_download_rows(std::vector<Command>& table);
void add_xray_rows(std::vector<Command>& table);
void add_terminal_rows(std::vector<Command>& table);
void add_microscope_rows(std::vector<Command>& table);
void add_desktop_rows(std::vector<Command>& table);
#ifdef MOLARIX_TEST_HOOKS
void add_test_rows(std::vector<Command>& table);
#endif

}  // namespace molarix
