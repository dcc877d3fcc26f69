/*
 * Wraps IPv4 datagram sockets in a move-only owner and converts between host-order Ipv4 values and
 * the network-order structures of the socket API. bind_any hands out a socket only once it is
 * bound, so the other methods have an open descriptor unless the object was moved from. Set-up
 * calls and sends report failure as false; receive and the address lookup give nothing instead.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace molarix::net {
namespace {

in_addr to_in_addr(Ipv4 ip) {
    in_addr a{};
    a.s_addr = htonl(ip.value);
    return a;
}

sockaddr_in endpoint(Ipv4 ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = to_in_addr(ip);
    return a;
}

}  // namespace

std::string Ipv4::text() const {
    char out[INET_ADDRSTRLEN] = {};
    const in_addr a = to_in_addr(*this);
    ::inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // inet_pton reads up to a NUL, which a string_view does not promise to have.
    const std::string copy(text);
    in_addr a{};
    if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return std::nullopt;
    return Ipv4{ntohl(a.s_addr)};
}

std::optional<UdpSocket> UdpSocket::bind_any(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Owns the descriptor from here on, so a failed bind closes it through the destructor.
    UdpSocket socket(fd);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = endpoint(Ipv4{0}, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    return socket;
}

// The source keeps -1, which the destructor and the assignment skip, so a descriptor is closed
// only by its last owner.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number as if it
    // were open.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::join_group(Ipv4 group, Ipv4 interface_address) {
    ip_mreq m{};
    m.imr_multiaddr = to_in_addr(group);
    m.imr_interface = to_in_addr(interface_address);
    return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool UdpSocket::set_multicast_interface(Ipv4 interface_address) {
    const in_addr a = to_in_addr(interface_address);
    return ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

bool UdpSocket::set_multicast_ttl(int ttl) {
    // The option is passed as one byte, so ttl must lie in 0 to 255; 256 would be narrowed to 0.
    const unsigned char t = static_cast<unsigned char>(ttl);
    return ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0;
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The part below a second, in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000. A
    // time-out of zero makes receive wait without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::send_to(std::string_view bytes, Ipv4 to, std::uint16_t port) {
    const sockaddr_in peer = endpoint(to, port);
    const ssize_t n =
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpSocket::receive(std::size_t capacity) {
    // A datagram longer than `capacity` is cut and its rest lost, with no sign in the result. An
    // empty datagram gives an empty string, not nullopt.
    std::string buffer(capacity, '\0');
    ssize_t n;
    do {
        // A signal restarts the wait with the full time-out; an expired time-out fails with
        // another errno and leaves the loop.
        n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::uint16_t UdpSocket::local_port() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Tells the port the system picked after a bind to port 0; an answer of 0 means the query
    // failed.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

std::optional<Ipv4> local_ipv4_toward(Ipv4 peer, std::uint16_t port) {
    // A connected datagram socket gets its route and source address without sending anything.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Stays empty unless the whole chain below succeeds, so success and failure share the one
    // close.
    std::optional<Ipv4> result;
    const sockaddr_in any = endpoint(Ipv4{0}, 0);
    const sockaddr_in to = endpoint(peer, port);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != 0)
        result = Ipv4{ntohl(local.sin_addr.s_addr)};
    ::close(fd);
    return result;
}

}  // namespace molarix::net
