#pragma once

// A stand-in for terminals answering discovery: a socket on port 37020 joined to the
// 239.255.255.250 group that records every probe and answers each with the replies set, sent to
// the group (and to the prober's own port when it probed from another). Needs a network namespace with multicast (see tests/support/netns_run.sh).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace molarix::fakes {

class FakeSadp {
public:
    // `interface_address`: the local address whose interface joins the group ("0.0.0.0": any).
    explicit FakeSadp(const std::string& interface_address = "0.0.0.0");
    ~FakeSadp();
    FakeSadp(const FakeSadp&) = delete;
    FakeSadp& operator=(const FakeSadp&) = delete;

    // Every probe gets each of these datagrams, in order.
    void set_replies(std::vector<std::string> replies);
    std::vector<std::string> probes();

    // A probe match as terminals send it; empty fields are left out.
    static std::string probe_match(const std::string& ip, const std::string& serial, const std::string& mac,
                                   const std::string& http_port = "80", const std::string& activated = "true");

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> replies_;
    std::vector<std::string> probes_;
};

}  // namespace molarix::fakes
