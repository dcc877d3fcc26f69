/*
 * Finds terminals by sending XML probes to a multicast group and reading the replies that arrive
 * within a fixed listening time. Each datagram is turned into a device or dropped, and repeated
 * answers are merged by address or MAC. The same file decides what counts as a LAN address and
 * when two serials or MACs mean the same device, which connecting relies on to find a moved
 * terminal. Nothing is kept between calls.
 */
#include "terminal/discovery.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "terminal/digest.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

constexpr net::Ipv4 GROUP{0xEFFFFFFA};           // 239.255.255.250
// The peer used to choose the local interface when there is no hint or the lookup for the hint
// fails.
constexpr net::Ipv4 DEFAULT_TOWARD{0xC0A80101};  // 192.168.1.1
constexpr std::uint16_t SADP_PORT = 37020;
constexpr std::uint16_t ROUTE_PORT = 9;
constexpr std::size_t RECEIVE_BUFFER = 8192;

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Drops everything but hexadecimal digits, so "AA-BB-CC-01-02-03" and "aa:bb:cc:01:02:03" both
// become "aabbcc010203".
std::string mac_digits(std::string_view mac) {
    std::string out;
    for (const char c : mac) {
        if (c >= '0' && c <= '9') out.push_back(c);
        else if (c >= 'a' && c <= 'f') out.push_back(c);
        else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const SadpDevice& d) {
    return {{"ip", d.ip},     {"model", d.model},         {"serial", d.serial},      {"mac", d.mac},
            {"firmware", d.firmware}, {"activated", d.activated}, {"http_port", d.http_port}};
}

bool is_lan(net::Ipv4 ip) {
    const std::uint32_t v = ip.value;
    // Each shift leaves just the network prefix. For 172.16/12 that is the top 12 bits: 172.16 to
    // 172.31 all give 0xAC1, while 172.32 gives 0xAC2 and is refused.
    return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8 || (v >> 16) == 0xA9FE;
}

std::optional<net::Ipv4> lan_address(std::string_view text) {
    const auto ip = net::parse_ipv4(trim(text));
    if (!ip || !is_lan(*ip)) return std::nullopt;
    return ip;
}

bool same_serial(std::string_view a, std::string_view b) {
    const std::string x = upper_ascii(trim(a));
    const std::string y = upper_ascii(trim(b));
    // One serial may be the tail of the other, so "MODEL0123456789" matches "0123456789". Since
    // every text ends with an empty one, and short tails match by chance, serials of 8 characters
    // or fewer match nothing, not even themselves.
    if (x.size() <= 8 || y.size() <= 8) return false;
    return x == y || x.ends_with(y) || y.ends_with(x);
}

bool same_mac(std::string_view a, std::string_view b) {
    const std::string x = mac_digits(a);
    // The length test keeps two empty or partial MACs from matching; a saved MAC may still be
    // empty.
    return x.size() == 12 && x == mac_digits(b);
}

std::string probe_text() {
    const std::string id = upper_ascii(random_hex());
    // Cuts the 32 digits into the usual 8-4-4-4-12 groups.
    return fmt::format(R"(<?xml version="1.0" encoding="utf-8"?><Probe><Uuid>{}-{}-{}-{}-{}</Uuid><Types>inquiry</Types></Probe>)",
                       id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4), id.substr(20, 12));
}

std::optional<SadpDevice> parse_probe_match(std::string_view datagram) {
    const std::string text = utf8::lossy(datagram);
    // The closing bracket is left out so that a tag with attributes is found too. A plain
    // `<Probe>`, such as our own datagram coming back from the group, does not match.
    if (text.find("<ProbeMatch") == std::string::npos) return std::nullopt;
    const auto ip_text = xml_tag(text, "IPv4Address");
    if (!ip_text) return std::nullopt;
    const auto ip = lan_address(*ip_text);
    if (!ip) return std::nullopt;
    const auto read = [&](const char* tag) { return xml_tag(text, tag).value_or(""); };
    SadpDevice device;
    device.ip = std::string(trim(*ip_text));
    device.model = read("DeviceDescription");
    device.serial = read("DeviceSN");
    device.mac = read("MAC");
    device.firmware = read("SoftwareVersion");
    const std::string activated = read("Activated");
    device.activated = upper_ascii(activated) == "TRUE";
    const std::string port = read("HttpPort");
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number that fits 16 bits. An empty tag, "80a" or "70000" leaves the
    // default port 80.
    if (!port.empty() && error == std::errc() && end == port.data() + port.size()) device.http_port = value;
    return device;
}

std::optional<net::Ipv4> local_ipv4_toward(net::Ipv4 peer) { return net::local_ipv4_toward(peer, ROUTE_PORT); }

std::vector<SadpDevice> discover(std::optional<net::Ipv4> hint, const DiscoveryTiming& timing) {
    std::optional<net::Ipv4> local;
    if (hint) local = local_ipv4_toward(*hint);
    if (!local) local = local_ipv4_toward(DEFAULT_TOWARD);
    const net::Ipv4 interface_address = local.value_or(net::Ipv4{0});

    auto socket = net::UdpSocket::bind_any(SADP_PORT);
    // Port 0 asks for any free port, so a fixed port already in use does not end the search.
    if (!socket) socket = net::UdpSocket::bind_any(0);
    if (!socket) return {};
    socket->join_group(GROUP, interface_address);
    socket->set_multicast_interface(interface_address);
    socket->set_multicast_ttl(1);
    // Without a timeout `receive` could block past the listening time, with no further probes
    // sent, so the search gives up here.
    if (!socket->set_receive_timeout(timing.receive_timeout)) return {};

    std::vector<SadpDevice> found;
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < timing.listen) {
        // With the default timing probes fall due at 0, 700 and 1400 ms. The test runs between
        // receives, each of which may wait 300 ms, so a probe can go out a little late and the
        // loop can slightly outlast `listen`.
        if (sent < timing.probes && std::chrono::steady_clock::now() - start >= timing.probe_interval * sent) {
            socket->send_to(probe_text(), GROUP, SADP_PORT);
            ++sent;
        }
        const auto datagram = socket->receive(RECEIVE_BUFFER);
        if (!datagram) continue;
        auto device = parse_probe_match(*datagram);
        if (!device) continue;
        bool known = false;
        // A device may answer several probes; its first reply is kept and later ones with the same
        // address or MAC are dropped.
        for (const auto& d : found) known = known || d.ip == device->ip || same_mac(d.mac, device->mac);
        if (!known) found.push_back(std::move(*device));
    }
    return found;
}

}  // namespace molarix::terminal
