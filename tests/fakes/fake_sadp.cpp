/*
 * Listens on a UDP multicast group, keeps each probe it hears and sends back the replies the test
 * has set. The constructor prepares the socket completely before it starts the thread, which is
 * then the socket's only user until the destructor has joined it. The replies and the recorded
 * probes are shared with the test under a mutex, and the stop flag is atomic. probe_match builds
 * the XML of a typical reply.
 */
#include "fake_sadp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace molarix::fakes {

FakeSadp::FakeSadp(const std::string& interface_address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("fake SADP: socket");
    // Must be set before bind; it lets a prober that sets it too share port 37020 on this machine.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(37020);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("fake SADP: bind");
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::inet_pton(AF_INET, interface_address.c_str(), &m.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        throw std::runtime_error("fake SADP: join (no multicast route in this namespace?)");
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
    // Makes recvfrom return at least every 50 ms, so the loop notices stop_ even when nothing
    // arrives.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
        char buffer[8192];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Timeouts end up here and lead back to the check of stop_.
            if (n <= 0) continue;
            const std::string datagram(buffer, static_cast<size_t>(n));
            // Replies go to the group this socket has joined, so they come back to it; without
            // this filter they would be recorded as probes and answered.
            if (!datagram.contains("<Probe><Uuid>")) continue;  // our own replies, other noise
            std::vector<std::string> replies;
            {
                std::lock_guard lock(mutex_);
                probes_.push_back(datagram);
                // Copied so that sending happens without the lock and set_replies need not wait
                // for it.
                replies = replies_;
            }
            // Terminals answer to the group's port; a prober on a port of its own gets a copy.
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(37020);
            ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
            for (const auto& r : replies) {
                ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
                // A prober on the group's port already gets the reply sent to the group, and a
                // second copy would be a duplicate. Both ports are in network byte order, so they
                // compare directly.
                if (from.sin_port != group.sin_port)
                    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    });
}

FakeSadp::~FakeSadp() {
    // The order matters: the thread uses the socket until it has been joined, so the socket is
    // closed last.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void FakeSadp::set_replies(std::vector<std::string> replies) {
    // Takes effect from the next probe; one being answered goes on with its own copy.
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
}

std::vector<std::string> FakeSadp::probes() {
    std::lock_guard lock(mutex_);
    return probes_;
}

std::string FakeSadp::probe_match(const std::string& ip, const std::string& serial, const std::string& mac,
                                  const std::string& http_port, const std::string& activated) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>X</Uuid><Types>inquiry</Types>"
                      "<DeviceType>1</DeviceType><DeviceDescription>AT-300F</DeviceDescription>";
    // Adds one element, such as <HttpPort>80</HttpPort>, or nothing for an empty value. Values go
    // in unescaped, so pass text that is already valid in XML.
    const auto add = [&](const char* tag, const std::string& value) {
        if (!value.empty()) xml += std::string("<") + tag + ">" + value + "</" + tag + ">";
    };
    add("DeviceSN", serial);
    add("MAC", mac);
    add("IPv4Address", ip);
    add("HttpPort", http_port);
    add("Activated", activated);
    add("SoftwareVersion", "V3.2.30build 230101");
    return xml + "</ProbeMatch>";
}

}  // namespace molarix::fakes
