#pragma once

// Finding terminals on the local network by multicast probe (port 37020, group
// 239.255.255.250), and the identity tests used to re-find the paired one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/udp.h"

namespace molarix::terminal {

struct SadpDevice {
    std::string ip;
    std::string model;
    std::string serial;
    std::string mac;
    std::string firmware;
    bool activated = false;
    std::uint16_t http_port = 80;
    bool operator==(const SadpDevice&) const = default;
};

nlohmann::ordered_json to_json(const SadpDevice& device);

// 10/8, 172.16/12, 192.168/16 and link-local 169.254/16.
bool is_lan(net::Ipv4 ip);
// The trimmed text as an IPv4 LAN address, or nothing.
std::optional<net::Ipv4> lan_address(std::string_view text);

bool same_serial(std::string_view a, std::string_view b);
bool same_mac(std::string_view a, std::string_view b);

// One probe datagram with a fresh identifier.
std::string probe_text();
// A reply datagram read as a device; nothing when it is no probe match or has no LAN address.
std::optional<SadpDevice> parse_probe_match(std::string_view datagram);

struct DiscoveryTiming {
    std::chrono::milliseconds probe_interval{700};
    int probes = 3;
    std::chrono::milliseconds listen{3000};
    std::chrono::milliseconds receive_timeout{300};
};

// Every terminal that answered, in the order of first replies; never fails (a network failure
// gives a shorter or empty list). About 3 s whatever is found.
std::vector<SadpDevice> discover(std::optional<net::Ipv4> hint, const DiscoveryTiming& timing = {});

std::optional<net::Ipv4> local_ipv4_toward(net::Ipv4 peer);

}  // namespace molarix::terminal
