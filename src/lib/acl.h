#pragma once

// The permission sets: which window, showing which address, may use which command or shell
// operation. Checked before any command runs.

#include <string_view>
#include <vector>

#include "lib/context.h"
#include "platform/shell.h"

namespace molarix {

// The scheme and host under which the built-in pages are served.
inline constexpr std::string_view APP_SCHEME = "molarix";
inline constexpr std::string_view APP_HOST = "localhost";

bool page_matches(PageKind kind, std::string_view url, std::string_view crm_origin);
bool allowed(const std::vector<PermissionSet>& sets, std::string_view crm_origin, const shell::Caller& caller,
             std::string_view operation);

}  // namespace molarix
