#include "platform/image/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace molarix::image {
namespace {

// Weights in fixed point: 8-bit samples times weights summed in 32 bits stay exact enough and
// far faster than floating point, with headroom for the negative lobes.
constexpr int PRECISION_BITS = 32 - 8 - 2;
constexpr double SUPPORT = 3.0;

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
    int size = 0;  // taps per output position (the widest window); shorter ones padded with 0
    std::vector<int> first;
    std::vector<std::int32_t> weights;  // size per position
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = SUPPORT * filter_scale;
    Taps taps;
    taps.size = static_cast<int>(std::ceil(support)) * 2 + 1;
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
        std::int32_t* dst = &taps.weights[std::size_t{o} * taps.size];
        for (int k = 0; k < n; ++k) {
            const double v = total != 0.0 ? w[k] / total : 0.0;
            dst[k] = static_cast<std::int32_t>(std::lround(v * (1 << PRECISION_BITS)));
        }
    }
    return taps;
}

template <int C>
void horizontal(const Image& in, Image& out, const Taps& taps) {
    const std::int32_t half = 1 << (PRECISION_BITS - 1);
    for (std::uint32_t y = 0; y < in.height; ++y) {
        const std::uint8_t* src = in.pixels.data() + y * in.stride();
        std::uint8_t* dst = out.pixels.data() + y * out.stride();
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::int32_t* w = &taps.weights[std::size_t{x} * taps.size];
            const int first = taps.first[x];
            const int n = std::min<int>(taps.size, static_cast<int>(in.width) - first);
            std::int32_t acc[C];
            for (int c = 0; c < C; ++c) acc[c] = half;
            const std::uint8_t* s = src + std::size_t(first) * C;
            for (int k = 0; k < n; ++k, s += C)
                for (int c = 0; c < C; ++c) acc[c] += s[c] * w[k];
            for (int c = 0; c < C; ++c) dst[std::size_t{x} * C + c] = clip8(acc[c]);
        }
    }
}

void vertical(const Image& in, Image& out, const Taps& taps) {
    const std::int32_t half = 1 << (PRECISION_BITS - 1);
    const std::size_t stride = in.stride();
    std::vector<std::int32_t> acc(stride);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::int32_t* w = &taps.weights[std::size_t{y} * taps.size];
        const int first = taps.first[y];
        const int n = std::min<int>(taps.size, static_cast<int>(in.height) - first);
        std::fill(acc.begin(), acc.end(), half);
        for (int k = 0; k < n; ++k) {
            const std::int32_t wk = w[k];
            if (wk == 0) continue;
            const std::uint8_t* row = in.pixels.data() + (first + k) * stride;
            for (std::size_t i = 0; i < stride; ++i) acc[i] += row[i] * wk;
        }
        std::uint8_t* dst = out.pixels.data() + y * out.stride();
        for (std::size_t i = 0; i < stride; ++i) dst[i] = clip8(acc[i]);
    }
}

}  // namespace

Image resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height) {
    Image wide{.width = width, .height = source.height, .format = source.format, .pixels = {}};
    const Image* rows = &source;
    if (width != source.width) {
        wide.pixels.resize(wide.stride() * wide.height);
        const Taps taps = make_taps(source.width, width);
        if (source.format == Format::Gray) horizontal<1>(source, wide, taps);
        else horizontal<3>(source, wide, taps);
        rows = &wide;
    }
    if (height == source.height) return rows == &wide ? std::move(wide) : source;
    Image out{.width = width, .height = height, .format = source.format, .pixels = {}};
    out.pixels.resize(out.stride() * height);
    vertical(*rows, out, make_taps(source.height, height));
    return out;
}

}  // namespace molarix::image
