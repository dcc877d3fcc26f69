// The shot's JPEG from a large DentWin BMP and a large NanoPix image, beside Pillow doing the
// same steps (open, Lanczos resize to the same size, JPEG quality 78) on the same files.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "platform/image/bmp.h"
#include "quiet_run.h"
#include "xray/nanopix.h"
#include "xray/shot.h"

namespace {

namespace fs = std::filesystem;
using namespace molarix;

// Appends v lowest byte first whatever the host's byte order: 54 becomes 36 00 00 00 in hex.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
}

const fs::path& folder() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / "molarix-xray-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The static's initializer writes the file on the first call only; later calls just return the
// path. The content follows from fixed formulas, so every run decodes the same picture.
const fs::path& bmp_file() {
    static const fs::path path = [] {
        constexpr int W = 3000, H = 2400;
        std::string s = "BM";
        // The first field is the file's whole size, 54 + 3000 * 3 * 2400 = 21,600,054. The pixel
        // offset of 54 must match the header built here: 2 bytes of "BM", six 4-byte fields, the 4
        // bytes below and six zero fields.
        put32(s, 54 + W * 3 * H), put32(s, 0), put32(s, 54), put32(s, 40), put32(s, W), put32(s, H);
        // One plane and 24 bits per pixel, as two 16-bit values. The explicit length is needed
        // because the text holds zero bytes, and the first of them would otherwise end it.
        s += std::string("\x01\0\x18\0", 4);
        for (int i = 0; i < 6; ++i) put32(s, 0);
        s.reserve(s.size() + std::size_t{W} * 3 * H);
        // Rows in a BMP are padded to a multiple of 4 bytes. Here a row is 3000 * 3 = 9000 bytes,
        // already such a multiple, so no padding is written; a width such as 3001 would need it.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) s += char(x * 7 + y), s += char(x ^ y), s += char((x * y) >> 6);
        const auto p = folder() / "large.bmp";
        std::ofstream(p, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
        return p;
    }();
    return path;
}

constexpr int NW = 3000, NH = 2500;

std::string samples16() {
    std::string s;
    s.reserve(std::size_t{NW} * NH * 2);
    for (int y = 0; y < NH; ++y)
        for (int x = 0; x < NW; ++x) {
            // The values run from 2000 to 31999, so they fit in 16 bits and no sum wraps. The low
            // byte goes first.
            const auto v = static_cast<std::uint16_t>(2000 + (x * 13 + y * 7) % 30000);
            s += char(v & 0xFF), s += char(v >> 8);
        }
    return s;
}

// Writes two files from the same samples on the first call, the compressed block and the raw
// samples, but returns the path of the first only. Whoever needs large.raw16 must have called this
// before.
const fs::path& iosm_file() {
    static const fs::path path = [] {
        const std::string samples = samples16();
        // The header is 64 zero bytes with three values set: the samples' size in bytes at 24
        // (3000 * 2500 * 2 = 15,000,000), then the width and height as floats at 44 and 48. The
        // samples follow directly after it.
        std::string block(64, '\0');
        const std::uint32_t area = static_cast<std::uint32_t>(samples.size());
        const float w = NW, h = NH;
        std::memcpy(&block[24], &area, 4);
        std::memcpy(&block[44], &w, 4);
        std::memcpy(&block[48], &h, 4);
        block += samples;
        // The buffer starts at zstd's worst-case size, so compression cannot run out of room, and
        // is then cut to the number of bytes written.
        std::string out(ZSTD_compressBound(block.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), block.data(), block.size(), 3));
        std::ofstream(folder() / "large.iosm", std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
        // Pillow cannot read the NanoPix format: it gets the same samples as raw 16-bit data.
        std::ofstream(folder() / "large.raw16", std::ios::binary).write(samples.data(), static_cast<std::streamsize>(samples.size()));
        return folder() / "large.iosm";
    }();
    return path;
}

// Each pass reads and decodes the file again, so file access counts here as it does in the Pillow
// body, which opens the file in each of its passes.
void BM_DentwinBmpToShotJpeg(benchmark::State& state) {
    for (auto _ : state) {
        auto picture = image::decode_bmp(bmp_file());
        auto jpeg = xray::encode_jpeg(std::move(picture.value()));
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_DentwinBmpToShotJpeg)->Unit(benchmark::kMillisecond);

void BM_NanopixToShotJpeg(benchmark::State& state) {
    for (auto _ : state) {
        auto picture = xray::iosm_image(iosm_file());
        auto jpeg = xray::encode_jpeg(std::move(picture.value()));
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_NanopixToShotJpeg)->Unit(benchmark::kMillisecond);

// One Python run times `iterations` passes and prints the mean in seconds.
double pillow_seconds(const std::string& body, int iterations) {
    const auto script = folder() / "pillow.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python opens it. The body lands inside the for loop and must come indented by
    // four spaces.
    std::ofstream(script) << fmt::format(
        "import io, time\nfrom PIL import Image\nN = {}\nt = time.perf_counter()\nfor _ in range(N):\n{}\n"
        "print((time.perf_counter() - t) / N)\n",
        iterations, body);
    FILE* p = ::popen(fmt::format("/usr/bin/python3 '{}'", script.string()).c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    // When the import fails, Python prints its error to stderr and no number to the pipe, so
    // nothing is read and the result stays -1.
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    ::pclose(p);
    return seconds;
}

// Python times the passes itself, so starting the interpreter and importing Pillow do not count.
// The benchmark must be registered with UseManualTime for the reported seconds to be used.
void run_pillow(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        const double s = pillow_seconds(body, 3);
        if (s < 0) {
            state.SkipWithError("python3-pil is not installed");
            return;
        }
        state.SetIterationTime(s);
    }
}

void BM_PillowBmpToJpeg(benchmark::State& state) {
    const auto fit = xray::fit_size(3000, 2400);
    run_pillow(state, fmt::format("    im = Image.open('{}'); im.load()\n"
                                  "    im = im.resize(({}, {}), Image.LANCZOS)\n"
                                  "    im.save(io.BytesIO(), 'JPEG', quality=78)",
                                  bmp_file().string(), fit.width, fit.height));
}
// The iteration count and manual time become part of the reported name, which main() looks up in
// full; a change here needs the same change there.
BENCHMARK(BM_PillowBmpToJpeg)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PillowRaw16ToJpeg(benchmark::State& state) {
    // Called for its side effect: it makes sure large.raw16 exists, also when this benchmark is
    // run alone.
    iosm_file();
    const auto fit = xray::fit_size(NW, NH);
    // The samples are scaled by 1/256 to reach the 8-bit range before the conversion to grey:
    // 31999 becomes about 125.
    run_pillow(state, fmt::format("    raw = open('{}', 'rb').read()\n"
                                  "    im = Image.frombytes('I;16', ({}, {}), raw).point(lambda v: v * (1 / 256)).convert('L')\n"
                                  "    im = im.resize(({}, {}), Image.LANCZOS)\n"
                                  "    im.save(io.BytesIO(), 'JPEG', quality=78)",
                                  (folder() / "large.raw16").string(), NW, NH, fit.width, fit.height));
}
BENCHMARK(BM_PillowRaw16ToJpeg)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The field is given with its colon, as in "VmRSS:". strtol skips the blanks after it and stops
// before the unit. A missing field gives -1.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Peak memory that one conversion adds: free memory handed back first, the peak mark reset to
// the present, then the peak after the work less the resident size before it.
template <class Work>
long peak_extra_kib(Work work) {
    ::malloc_trim(0);
    // The stream must be closed for the write to reach the kernel, which the end of this statement
    // does, before the resident size is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    work();
    return status_kib("VmHWM:") - before;
}

void report_memory(std::ostream& out) {
    struct Case {
        const char* name;
        double decoded_kib;
        std::function<void()> work;
    };
    // The NanoPix image is counted at one byte per pixel, 7324 KiB, although its samples have two;
    // the BMP at three bytes per pixel, 21,094 KiB. A peak of 42,188 KiB for the BMP would print
    // as 2.00 times.
    const Case cases[] = {
        {"DentWin BMP 3000x2400 24-bit", 3000.0 * 2400 * 3 / 1024,
         [] { benchmark::DoNotOptimize(xray::encode_jpeg(std::move(image::decode_bmp(bmp_file()).value()))); }},
        {"NanoPix 3000x2500 16-bit", double(NW) * NH / 1024,
         [] { benchmark::DoNotOptimize(xray::encode_jpeg(std::move(xray::iosm_image(iosm_file()).value()))); }},
    };
    for (const Case& c : cases) {
        const long kib = peak_extra_kib(c.work);
        out << fmt::format("peak memory, {}: {} KiB, {:.2f} times the decoded image\n", c.name, kib, kib / c.decoded_kib);
    }
}

}  // namespace

int main(int argc, char** argv) {
    molarix::bench::QuietRun quiet(argc, argv);
    // Both files are made before anything is measured, so that neither the memory figures nor the
    // first timed pass includes generating them.
    bmp_file();
    iosm_file();
    report_memory(quiet.out);
    quiet.run();
    const auto& ms = quiet.reporter.real_ms;
    // Prints nothing unless both runs have a time: one may have been filtered out on the command
    // line or have ended in an error, which the reporter does not keep. Both times are in
    // milliseconds, so 50 against 100 prints 0.50.
    const auto ratio = [&](const char* ours, const char* pillow, const char* what) {
        const auto a = ms.find(ours), b = ms.find(pillow);
        if (a != ms.end() && b != ms.end())
            quiet.out << fmt::format("{}: {:.2f} of Pillow's time\n", what, a->second / b->second);
    };
    ratio("BM_DentwinBmpToShotJpeg", "BM_PillowBmpToJpeg/iterations:1/manual_time", "DentWin BMP to the shot's JPEG");
    ratio("BM_NanopixToShotJpeg", "BM_PillowRaw16ToJpeg/iterations:1/manual_time", "NanoPix image to the shot's JPEG");
    return 0;
}
