// The release feed's body, and the signature file it carries, as the update check reads them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/update_service.h"
#include "platform/base64.h"
#include "platform/minisign.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto found = updates::read_feed(body, "0.7.3", "linux-x86_64");
    if (!found || !*found) return 0;
    const auto& release = **found;
    if (updates::compare_versions(release.version, "0.7.3").value_or(0) <= 0) std::abort();
    if (const auto file = base64::decode(release.signature)) (void)minisign::parse_signature(*file);
    return 0;
}
