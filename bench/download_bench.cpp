// Saving a 64 MiB download: time, and the peak resident memory against the file's size (the
// Base64 text handed over by the page included).

#include <fstream>
#include <future>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "fake_shell.h"
#include "files/downloads.h"
#include "platform/base64.h"

namespace {

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
    return 0;
}

// Linux resets the resident high-water mark on this write.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SaveDownload64MiB(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path target = fs::temp_directory_path() / ("molarix-bench-" + std::to_string(::getpid()) + ".bin");
    const std::size_t size = molarix::files::MAX_DOWNLOAD;
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const long before = status_kib("VmRSS:");
        std::string text = molarix::base64::encode(std::string(size, '\x5a'));
        // From here on the peak counts what the page handed over and what saving adds to it;
        // the bytes the text was made from are gone again.
        reset_peak();
        {
            auto& r = molarix::fake_shell::recorder();
            std::lock_guard lock(r.mutex);
            r.save_answers.push_back(target.string());
        }
        state.ResumeTiming();
        std::promise<molarix::files::Saved> answer;
        molarix::files::save_download("main", "report.bin", std::move(text),
                                      [&answer](molarix::files::Saved saved) { answer.set_value(std::move(saved)); });
        const auto saved = answer.get_future().get();
        state.PauseTiming();
        if (!saved || !*saved) state.SkipWithError("save failed");
        worst = std::max(worst, static_cast<double>(status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(size));
        state.ResumeTiming();
    }
    fs::remove(target);
    state.counters["peak_over_file"] = worst;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SaveDownload64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
