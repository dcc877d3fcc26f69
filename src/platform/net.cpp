/*
 * Tests whether a TCP port accepts connections, and cuts the host out of an origin string. For the
 * test, a detached thread runs the name lookup while the caller waits on a condition variable,
 * then the addresses found are tried one by one with non-blocking connects. Thread and caller
 * share ownership of the lookup's result, so the last to let go frees it.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace molarix::net {
namespace {

// The socket is non-blocking, so connect usually returns EINPROGRESS at once and poll does the
// waiting.
bool connect_within(const addrinfo& ai, std::chrono::milliseconds timeout) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The time left is worked out afresh each round, so signals that interrupt poll cannot
        // stretch the wait.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n == 1) {
                // poll also wakes for a refused connection; SO_ERROR tells failure from success.
                int error = 0;
                socklen_t len = sizeof error;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

// getaddrinfo has no bound of its own: with a dead DNS server it waits out the resolver's whole
// retry cycle. It runs on a thread of its own, left behind when the bound passes; it frees its
// answer when it ends. A few such threads may be out at once; past that a lookup fails at once.
constexpr int MAX_LOOKUPS = 4;
// Counts lookup threads still running, including those whose caller has given up.
std::atomic<int> lookups_out{0};

struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    addrinfo* found = nullptr;

    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

std::shared_ptr<Lookup> resolve_within(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // An address written out needs no name server: read at once, never held back by the limit.
    addrinfo numeric{};
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_flags = AI_NUMERICHOST;
    if (addrinfo* found = nullptr; ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &numeric, &found) == 0) {
        auto lookup = std::make_shared<Lookup>();
        lookup->found = found;
        lookup->done = true;
        return lookup;
    }
    // Adding before testing keeps two callers from both taking the last place: with 4 out, the
    // next sees 4, takes its own count back and is refused.
    if (lookups_out.fetch_add(1) >= MAX_LOOKUPS) {
        lookups_out.fetch_sub(1);
        return nullptr;
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // Host and port are copied in because the thread may outlive the caller's strings.
        std::thread([lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
            {
                std::lock_guard lock(lookup->mutex);
                lookup->found = found;
                lookup->done = true;
            }
            lookup->finished.notify_all();
            lookups_out.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        lookups_out.fetch_sub(1);
        return nullptr;
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate covers an answer that came before the wait began. Once `done` is set the
    // thread no longer writes `found`, so the caller may read it unlocked.
    if (!lookup->finished.wait_for(lock, timeout, [&] { return lookup->done; }) || !lookup->found) return nullptr;
    return lookup;
}

}  // namespace

bool tcp_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto lookup = resolve_within(host, port, timeout);
    if (!lookup) return false;
    // The timeout starts anew for each address: with 2 s, a slow lookup and three silent addresses
    // can take about 8 s.
    for (const addrinfo* ai = lookup->found; ai; ai = ai->ai_next)
        if (connect_within(*ai, timeout)) return true;
    return false;
}

std::optional<std::string> origin_host(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = origin.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(1, close - 1));
    }
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace molarix::net
