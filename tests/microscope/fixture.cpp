#include "fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/keychain_memory.h"

namespace molarix::microscope::testing {

void Station::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "microscope-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    desktop = root / "Desktop";
    state.data_dir = root / "data";
    state.ffmpeg_paths = std::vector<std::filesystem::path>{FAKE_FFMPEG};
    state.desktop = [this] { return std::optional(desktop); };
    state.timing = {.stop_grace = std::chrono::milliseconds(600),
                    .stop_poll = std::chrono::milliseconds(20),
                    .end_settle = std::chrono::milliseconds(50),
                    .reap_bound = std::chrono::milliseconds(2000),
                    .snap_timeout = std::chrono::milliseconds(500),
                    .snap_poll = std::chrono::milliseconds(20),
                    .probe_timeout = std::chrono::milliseconds(300),
                    .first_frame = std::chrono::milliseconds(1500)};
    keychain_memory::reset();
    fake_shell::reset();
    ::unsetenv("MOLARIX_STREAM_TARGET");
    ::unsetenv("FAKE_FFMPEG_MODE");
}

void Station::TearDown() {
    // No reader may outlive the state it reports on.
    stop_stream(state);
    // Waits at most 200 times 20 ms, four seconds.
    for (int i = 0; i < 200 && state.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Three settle times, 150 ms, leave room for a late end report.
    std::this_thread::sleep_for(state.timing.end_settle * 3);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::vector<shell::Json> Station::events(const std::string& name) {
    auto& r = fake_shell::recorder();
    // Events may arrive from reader threads, so the payloads are copied out under the lock.
    std::lock_guard lock(r.mutex);
    std::vector<shell::Json> found;
    for (const auto& e : r.events)
        if (e.event == name && e.target == "bridge") found.push_back(e.payload);
    return found;
}

// Counts from one and polls for up to ten seconds (500 times 20 ms). On a timeout it records a
// failure and returns null, so the test carries on.
shell::Json Station::ended(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        auto got = events("microscope-stream-ended");
        if (got.size() >= n) return got[n - 1];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no end event";
    return nullptr;
}

void Station::write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Station::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace molarix::microscope::testing
