// A discovery reply: any datagram that reaches the probe's port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/discovery.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto device = terminal::parse_probe_match(datagram);
    // A device that parses must carry an address that lan_address accepts.
    if (device && !terminal::lan_address(device->ip)) std::abort();
    // Writing JSON throws on text that is not valid UTF-8, so this also checks the device's texts.
    if (device) (void)terminal::to_json(*device).dump();
    return 0;
}
