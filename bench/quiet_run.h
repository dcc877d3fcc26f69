#pragma once

// Runs the registered benchmarks and prints their figures only: the bridge's log lines, which
// go to standard output, are sent to the null device for the run, while the report (and what
// the caller prints through `out`) still reaches the real standard output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace molarix::bench {

// Keeps the real time of every run, by benchmark name, beside the usual console report.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real_ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) real_ms[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

struct QuietRun {
    std::ofstream out;
    KeepingReporter reporter;

    QuietRun(int& argc, char** argv) {
        benchmark::Initialize(&argc, argv);
        std::fflush(stdout);
        const int real = ::dup(STDOUT_FILENO);
        out.open("/proc/self/fd/" + std::to_string(real), std::ios::app);
        ::close(real);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        reporter.SetOutputStream(&out);
        reporter.SetErrorStream(&out);
    }
    void run() { benchmark::RunSpecifiedBenchmarks(&reporter); }
    ~QuietRun() { benchmark::Shutdown(); }
};

}  // namespace molarix::bench
