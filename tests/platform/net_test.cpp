#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/net.h"

namespace molarix {
namespace {

constexpr int CANNOT_ISOLATE = 77;

// Moves the process into a network and mount namespace of its own whose only DNS server, named in
// `resolv_conf`, is a socket on 127.0.0.1:53 that takes queries and never answers; false when the
// namespaces can't be made.
bool isolate_behind_dead_dns(const std::filesystem::path& resolv_conf) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) return false;
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return false;
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

TEST(TcpReachable, DeadDnsServerCostsNoMoreThanTheBound) {
    const auto resolv_conf = std::filesystem::temp_directory_path() / ("molarix-resolv-" + std::to_string(::getpid()));
    std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!isolate_behind_dead_dns(resolv_conf)) ::_exit(CANNOT_ISOLATE);
        // More lookups than may be left running at once: the later ones fail at once.
        for (int i = 0; i < 6; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const bool reached = net::tcp_reachable("crm.dead-dns.example", 443, std::chrono::milliseconds(500));
            const auto took = std::chrono::steady_clock::now() - start;
            if (reached || took > std::chrono::milliseconds(1500)) {
                std::fprintf(stderr, "lookup %d: reached %d after %lld ms\n", i, reached,
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
                ::_exit(1);
            }
        }
        // An address written out is still tried while lookups are held up.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            ::_exit(CANNOT_ISOLATE);
        if (!net::tcp_reachable("127.0.0.1", ntohs(at.sin_port), std::chrono::milliseconds(500))) {
            std::fprintf(stderr, "a written-out address was not tried\n");
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove(resolv_conf);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CANNOT_ISOLATE) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace molarix
