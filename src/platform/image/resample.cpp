#include "platform/image/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace molarix::image {
namespace {

// Weights in 14-bit fixed point: each fits 16 bits, so that 8-bit samples times weights are
// 16-bit multiplications the compiler turns into vector code, and their sums in 32 bits keep
// ample headroom for the negative lobes.
constexpr int PRECISION_BITS = 14;
constexpr double SUPPORT = 3.0;

// Built twice, for the common baseline and for AVX2, the one to run chosen when the program loads.
#define MOLARIX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// clang cannot clone a template yet: its builds (the fuzzers) keep the baseline one.
#if defined(__clang__)
#define MOLARIX_TEMPLATE_CLONES
#else
#define MOLARIX_TEMPLATE_CLONES MOLARIX_VECTOR_CLONES
#endif

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -SUPPORT && x < SUPPORT) ? sinc(x) * sinc(x / SUPPORT) : 0.0; }

std::uint8_t clip8(std::int32_t acc) {
    const std::int32_t v = acc >> PRECISION_BITS;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// For each output position: the first source index and the fixed-point weights of its taps.
struct Taps {
    int size = 0;  // taps per position: the widest window, padded with zero weights to whole vectors
    std::vector<int> first;
    std::vector<std::int16_t> weights;  // size per position
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = SUPPORT * filter_scale;
    Taps taps;
    taps.size = (static_cast<int>(std::ceil(support)) * 2 + 1 + 7) / 8 * 8;
    taps.first.resize(out_size);
    taps.weights.assign(std::size_t{out_size} * taps.size, 0);
    std::vector<double> w(taps.size);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        const double center = (o + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), static_cast<int>(in_size));
        const int n = std::min(hi - lo, taps.size);
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            w[k] = lanczos3((k + lo - center + 0.5) / filter_scale);
            total += w[k];
        }
        taps.first[o] = lo;
        std::int16_t* dst = &taps.weights[std::size_t{o} * taps.size];
        for (int k = 0; k < n; ++k) {
            const double v = total != 0.0 ? w[k] / total : 0.0;
            dst[k] = static_cast<std::int16_t>(std::lround(v * (1 << PRECISION_BITS)));
        }
    }
    return taps;
}

// One channel's window as a dot product over contiguous samples, which the compiler makes
// vector code of.
std::int32_t dot(const std::uint8_t* samples, const std::int16_t* weights, int n) {
    std::int32_t sum = 0;
    for (int k = 0; k < n; ++k) sum += static_cast<std::int16_t>(samples[k]) * weights[k];
    return sum;
}

template <int C>
MOLARIX_TEMPLATE_CLONES void horizontal(const Image& in, Image& out, const Taps& taps) {
    const std::int32_t half = 1 << (PRECISION_BITS - 1);
    // The channels of one row side by side, each padded with zeros so that every window reads
    // whole: its padded taps weigh nothing.
    const std::size_t plane = std::size_t{in.width} + static_cast<std::size_t>(taps.size);
    std::vector<std::uint8_t> planes(plane * C, 0);
    for (std::uint32_t y = 0; y < in.height; ++y) {
        const std::uint8_t* src = in.pixels.data() + y * in.stride();
        for (std::uint32_t x = 0; x < in.width; ++x)
            for (int c = 0; c < C; ++c) planes[c * plane + x] = src[std::size_t{x} * C + c];
        std::uint8_t* dst = out.pixels.data() + y * out.stride();
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::int16_t* w = &taps.weights[std::size_t{x} * taps.size];
            const auto first = static_cast<std::size_t>(taps.first[x]);
            for (int c = 0; c < C; ++c)
                dst[std::size_t{x} * C + c] = clip8(half + dot(&planes[c * plane + first], w, taps.size));
        }
    }
}

// A stretch of one output row at a time, its sums kept in registers while every tap adds its
// source row: the rows stream through once per stretch, and the sums never go to memory between
// taps.
constexpr std::size_t STRETCH = 32;

MOLARIX_VECTOR_CLONES void vertical(const Image& in, Image& out, const Taps& taps) {
    const std::int32_t half = 1 << (PRECISION_BITS - 1);
    const std::size_t stride = in.stride();
    std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(taps.size));
    std::vector<std::int16_t> weights(static_cast<std::size_t>(taps.size));
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::int16_t* w = &taps.weights[std::size_t{y} * taps.size];
        const int first = taps.first[y];
        const int n = std::min<int>(taps.size, static_cast<int>(in.height) - first);
        int used = 0;
        for (int k = 0; k < n; ++k) {
            if (w[k] == 0) continue;
            rows[used] = in.pixels.data() + (first + k) * stride;
            weights[used++] = w[k];
        }
        std::uint8_t* dst = out.pixels.data() + y * out.stride();
        std::size_t i = 0;
        for (; i + STRETCH <= stride; i += STRETCH) {
            std::int32_t acc[STRETCH];
            for (std::size_t j = 0; j < STRETCH; ++j) acc[j] = half;
            for (int k = 0; k < used; ++k) {
                const std::uint8_t* row = rows[k] + i;
                const std::int16_t wk = weights[k];
                for (std::size_t j = 0; j < STRETCH; ++j) acc[j] += static_cast<std::int16_t>(row[j]) * wk;
            }
            for (std::size_t j = 0; j < STRETCH; ++j) dst[i + j] = clip8(acc[j]);
        }
        for (; i < stride; ++i) {
            std::int32_t acc = half;
            for (int k = 0; k < used; ++k) acc += rows[k][i] * weights[k];
            dst[i] = clip8(acc);
        }
    }
}

}  // namespace

Image resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height) {
    // Rows first: over whole rows the vertical pass runs as vector code, and it leaves the
    // horizontal pass, which works window by window, only the rows of the result to do.
    Image tall{.width = source.width, .height = height, .format = source.format, .pixels = {}};
    const Image* rows = &source;
    if (height != source.height) {
        tall.pixels.resize(tall.stride() * height);
        vertical(source, tall, make_taps(source.height, height));
        rows = &tall;
    }
    if (width == source.width) return rows == &tall ? std::move(tall) : source;
    Image out{.width = width, .height = height, .format = source.format, .pixels = {}};
    out.pixels.resize(out.stride() * height);
    const Taps taps = make_taps(source.width, width);
    if (source.format == Format::Gray) horizontal<1>(*rows, out, taps);
    else horizontal<3>(*rows, out, taps);
    return out;
}

}  // namespace molarix::image
