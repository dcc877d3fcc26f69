#pragma once

// The command table is one table assembled from one rows file per subsystem, so that a command's
// row is found from its name.

#include <filesystem>
#include <system_error>
#include <vector>

#include "credentials/protect.h"
#include "lib/commands.h"

namespace molarix {

// A sealed key file that the keychain cannot open for now is "cannot tell", never "no key": the
// keychain's failure, or nothing when there is no file or the keychain can open it.
inline std::expected<void, std::string> keychain_ready_for(const std::filesystem::path& key_file) {
    if (std::error_code ec; !std::filesystem::exists(key_file, ec)) return {};
    return keychain::can_seal();
}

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
