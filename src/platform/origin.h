#pragma once

// The CRM server's address and the desktop user agent, shared by every request the program makes.

#include <string>
#include <string_view>

namespace molarix {

// "Mozilla/5.0 ... MolarixDesktop/0.7.3 QtWebEngine/6"
extern const std::string USER_AGENT;

// The CRM origin in force: the build-time one, or in a test-hooks build MOLARIX_TEST_CRM_ORIGIN.
std::string crm_origin();
// The origin followed by "/api.php": the endpoint of every CRM server action.
std::string crm_api_url();

}  // namespace molarix
