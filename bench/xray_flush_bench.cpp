// 1,000 queued shots flushed to the local fake CRM server, beside the curl command line posting
// the same bodies one by one (a new process, connection and certificate store for each). The
// peak resident size shows that a flush holds one shot at a time.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fake_crm.h"
#include "quiet_run.h"
#include "xray/delivery.h"
#include "xray/queue.h"
#include "xray/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace molarix;

constexpr int SHOTS = 1000;
// The same key is saved for the bridge and sent by curl in its X-Xray-Device header.
const std::string KEY(64, 'a');

// The fake server runs in a child process, so that what it records of each request does not
// count towards the bridge's memory.
struct Server {
    pid_t pid = -1;
    std::string origin;
    std::string ca_file;
    // Forks the server and waits until it has sent its origin and CA file path through a pipe, one
    // per line. Both fields are therefore filled before anything else in Setup uses them.
    Server() {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            fakes::FakeCrm crm;
            crm.set_fallback(fakes::Reply(200, R"({"ok":true,"duplicate":true})"));
            const std::string line = crm.origin() + "\n" + crm.ca_file() + "\n";
            if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
            close(fds[1]);
            // The child stays here until the SIGTERM from the destructor ends it. It leaves
            // through _exit in any case, so that it does not run the exit handlers or flush the
            // output buffers it inherited from the parent.
            pause();
            _exit(0);
        }
        // Without closing the parent's own copy of the write end, read() would wait for ever if
        // the child died before sending its lines.
        close(fds[1]);
        std::string got;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
            // A pipe may deliver the text in pieces, so reading goes on until both line ends have
            // come.
            if (std::count(got.begin(), got.end(), '\n') == 2) break;
        }
        close(fds[0]);
        const auto cut = got.find('\n');
        origin = got.substr(0, cut);
        // Leaves out both line ends: for "a\nb\n" the cut is at 1, and 4 - 1 - 2 = 1 character is
        // taken from position 2.
        ca_file = got.substr(cut + 1, got.size() - cut - 2);
    }
    ~Server() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // A child ended by a signal runs no destructors, so the parent removes the CA file.
        std::remove(ca_file.c_str());
    }
};

// The member order matters: crm comes first, so the server is forked before the shot is built, and
// it is destroyed last, after the folder has been removed.
struct Setup {
    Server crm;
    fs::path dir = fs::temp_directory_path() / "molarix-xray-flush-bench";
    fs::path trusted = dir / "trusted.pem";  // what the bridge trusts: the system's CAs and the test CA
    xray::Shot shot;
    Setup() {
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file.c_str(), 1);
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            // The inner block closes the file, so the whole bundle is on disk before curl is
            // pointed at it.
            std::ofstream out(trusted, std::ios::binary);
            out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
            out << std::ifstream(crm.ca_file, std::ios::binary).rdbuf();
        }
        // A shot of about the size a scaled panoramic image has: 150 KB of Base64.
        std::mt19937 random(7);
        static constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string jpeg(150'000, 'A');
        // The fixed seed gives the same shot in every run. Random letters keep the body from being
        // one repeated character.
        for (char& c : jpeg) c = B64[random() % 64];
        shot = {"dentwin", "1234", "Петрова", "Анна", "female", "2024-01-05T14:30", "IMG1", jpeg};
    }
    ~Setup() { fs::remove_all(dir); }
    std::string url() const { return crm.origin + "/api.php"; }
};

// Built on first use and shared by both benchmarks, so they talk to the same server and send the
// same shot.
Setup& setup() {
    static Setup s;
    return s;
}

// Linux gives this in KiB. It is a high-water mark that never falls, and it leaves out child
// processes, the server among them.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_FlushQueue(benchmark::State& st) {
    auto& s = setup();
    xray::XrayState state;
    state.data_dir = s.dir / "flush";
    state.api_url = s.url();
    state.notifications_on = [] { return false; };
    if (!xray::save_device_key(state, KEY)) st.SkipWithError("device key");
    long before = 0;
    for (auto _ : st) {
        st.PauseTiming();
        for (int i = 0; i < SHOTS; ++i) xray::write_queue_file(state, "c1", s.shot);
        // Read after the queue is written, so the growth shows only what the flush adds above the
        // earlier peak.
        before = peak_rss_kb();
        st.ResumeTiming();
        xray::deliver_queue(state);
    }
    // A shot left behind means the time does not stand for 1,000 deliveries, so the result is
    // dropped as an error.
    if (!xray::queued_files(state).empty()) st.SkipWithError("shots left in the queue");
    st.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}

// Runs a program and waits for it. Gives its exit code, or -1 when it could not be started or was
// ended by a signal. The argument pointers borrow from args, which outlives the call.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_CurlOneByOne(benchmark::State& st) {
    auto& s = setup();
    const fs::path body = s.dir / "body.json";
    std::ofstream(body, std::ios::binary) << s.shot.to_json().dump();
    const std::string url = s.url() + "?action=xray_intake&clinic=c1";
    // With --fail curl exits with an error code on an HTTP status of 400 or above, so a refused
    // post stops the benchmark instead of counting as sent.
    const std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--fail", "--cacert", s.trusted.string(),
                                           "-H", "Content-Type: application/json", "-H", "X-Xray-Device: " + KEY,
                                           "--data-binary", "@" + body.string(), url};
    for (auto _ : st) {
        for (int i = 0; i < SHOTS; ++i) {
            // The bridge reads each queued file anew; so does curl.
            if (run(args) != 0) {
                st.SkipWithError("curl failed");
                return;
            }
        }
    }
}

}  // namespace

// Real time is used because the work is mostly waiting, on the network or on child processes,
// which this process's CPU time would miss. It also becomes part of the names main() looks up.
BENCHMARK(BM_FlushQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    molarix::bench::QuietRun quiet(argc, argv);
    quiet.run();
    const auto& ms = quiet.reporter.real_ms;
    const auto flush = ms.find("BM_FlushQueue/iterations:1/real_time");
    const auto curl = ms.find("BM_CurlOneByOne/iterations:1/real_time");
    if (flush != ms.end() && curl != ms.end())
        quiet.out << "curl one process per shot takes " << curl->second / flush->second << " times as long as the flush\n";
    return 0;
}
