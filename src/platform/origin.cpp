/*
 * Builds the user agent and the CRM addresses from the build configuration.
 */
#include "platform/origin.h"

#include <cstdlib>
#include <string>

#include "build_config.h"

namespace molarix {

const std::string USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) MolarixDesktop/" +
    std::string(VERSION) + " QtWebEngine/6";

std::string crm_origin() {
#ifdef MOLARIX_TEST_HOOKS
    // An empty variable counts as unset, and the environment is read again on each call.
    if (const char* test = std::getenv("MOLARIX_TEST_CRM_ORIGIN"); test && *test) return test;
#endif
    return std::string(CRM_ORIGIN);
}

std::string crm_api_url() { return crm_origin() + "/api.php"; }

}  // namespace molarix
