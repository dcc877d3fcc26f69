#pragma once

// IPv4 addresses and UDP datagram sockets for finding devices on the local network by multicast.
// Every receive is bounded by the socket's receive time-out; nothing here blocks without end.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molarix::net {

struct Ipv4 {
    std::uint32_t value = 0;  // host byte order: 192.168.1.1 is 0xC0A80101
    auto operator<=>(const Ipv4&) const = default;
    std::string text() const;  // dotted form
};

// Dotted-quad text exactly as inet_pton reads it: four decimal parts, no blanks, no host names.
std::optional<Ipv4> parse_ipv4(std::string_view text);

class UdpSocket {
public:
    // An IPv4 datagram socket with address reuse bound to 0.0.0.0:`port`; nothing on failure.
    static std::optional<UdpSocket> bind_any(std::uint16_t port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    bool join_group(Ipv4 group, Ipv4 interface_address);
    bool set_multicast_interface(Ipv4 interface_address);
    bool set_multicast_ttl(int ttl);
    bool set_receive_timeout(std::chrono::milliseconds timeout);

    bool send_to(std::string_view bytes, Ipv4 to, std::uint16_t port);
    // One datagram of at most `capacity` bytes; nothing on time-out or error.
    std::optional<std::string> receive(std::size_t capacity);
    std::uint16_t local_port() const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The local address through which the system would send to `peer`: a datagram socket is
// connected to it (nothing is sent) and its own address read. Nothing when any step fails or the
// address is 0.0.0.0.
std::optional<Ipv4> local_ipv4_toward(Ipv4 peer, std::uint16_t port);

}  // namespace molarix::net
