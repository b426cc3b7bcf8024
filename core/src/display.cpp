#include "display.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "image.h"

namespace sorvel::display {

namespace {

// Smallest normal float: keeps the normalisation finite for a zero-width range.
constexpr float kMinRangeWidth = 1.1754944e-38f;
// Multiplier of the per-stratum offset (Knuth's multiplicative hash).
constexpr std::uint64_t kStrideMultiplier = 2654435761u;

// A signed key whose integer order is the IEEE total order of floats:
// -NaN < -Inf < ... < -0 < +0 < ... < +Inf < +NaN. Negative floats have
// their magnitude bits flipped so that larger magnitudes sort lower.
std::int32_t total_order_key(float v) {
    const auto bits = std::bit_cast<std::int32_t>(v);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float clamp_low_high(float v, float low, float high) {
    // Two separate tests, in this order: a NaN passes through unchanged.
    if (v < low) v = low;
    if (v > high) v = high;
    return v;
}

struct ChannelStats {
    float median = 0.f;
    float p90 = 0.f;
    float sigma = 0.f;
};

// Normalises `values` in place and derives median, 90th percentile and
// robust sigma. `scratch` is reused for the absolute deviations.
ChannelStats channel_stats(std::vector<float>& values, std::vector<float>& scratch, float low,
                           float width) {
    for (float& v : values) v = (v - low) / width;
    ChannelStats s;
    s.median = quantile(values, 0.5);
    s.p90 = quantile(values, 0.9);
    scratch.clear();
    for (float v : values) scratch.push_back(std::fabs(v - s.median));
    s.sigma = quantile(scratch, 0.5) * 1.4826f;
    return s;
}

float median_of_three(std::array<float, 3> v) { return quantile(v, 0.5); }

}  // namespace

float quantile(std::span<float> values, double q) {
    if (values.empty()) return 0.f;
    // A NaN q selects the smallest element, like a saturating conversion.
    if (!(q > 0.0)) q = 0.0;
    if (q > 1.0) q = 1.0;
    const float last = static_cast<float>(values.size() - 1);
    // The rank is computed in single precision on purpose: its rounding is
    // part of the contract (0.29 of 101 values selects rank 29, not 28).
    // Past 2^24 elements float(n - 1) may round up, hence the cap.
    const float rank = static_cast<float>(q) * last;
    const std::size_t k = std::min(static_cast<std::size_t>(rank), values.size() - 1);
    auto nth = values.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(values.begin(), nth, values.end(), [](float a, float b) {
        return total_order_key(a) < total_order_key(b);
    });
    return *nth;
}

ChannelStretch stretch_channel(float median, float sigma) {
    ChannelStretch s;
    s.black = clamp_low_high(median - 2.8f * sigma, 0.f, 0.99f);
    const float x = clamp_low_high((median - s.black) / (1.f - s.black), 1e-6f, 0.99999f);
    // MTF(0.25, x): the balance m with MTF(m, x) = 0.25.
    s.mid = clamp_low_high((-0.75f * x) / (-0.5f * x - 0.25f), 1e-5f, 0.99999f);
    return s;
}

DisplayInfo inspect(const Image& image) {
    const ImageInfo& info = image.info();
    const std::uint32_t width = info.width;
    const std::uint64_t pixels = std::uint64_t{info.width} * info.height;
    const std::uint64_t n = std::min<std::uint64_t>(pixels, kMaxSamples);

    std::array<std::vector<float>, 3> lists;
    for (auto& l : lists) l.reserve(n);
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();

    // One pixel per stratum of the raster index range, at a scrambled offset
    // inside it; with no more pixels than samples every pixel is taken once.
    // The walk touches every page of a large raster, so the pages it has
    // passed are let go as it goes.
    constexpr std::uint32_t kReleaseRows = 64;
    std::uint32_t released = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t lo = i * pixels / n;
        const std::uint64_t hi = (i + 1) * pixels / n;
        const std::uint64_t span = hi - lo > 1 ? hi - lo : 1;
        const std::uint64_t index = lo + (i * kStrideMultiplier) % span;
        const auto x = static_cast<std::uint32_t>(index % width);
        const auto y = static_cast<std::uint32_t>(index / width);
        // Rows well behind the walk are not read again by it (a colour-filter
        // read-out looks one row up and down).
        if (y >= released + kReleaseRows + 2) {
            image.release_rows(released, y - 1);
            released = y - 1;
        }
        const std::array<float, 3> rgb = image.rgb(x, y);
        for (std::size_t c = 0; c < 3; ++c) {
            const float v = rgb[c];
            if (!std::isfinite(v)) continue;
            lists[c].push_back(v);
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }

    image.release_rows(released, info.height);

    DisplayInfo out;
    // Data already inside the unit interval (1 % tolerance) keeps it, so
    // normalised and slightly overshooting files are not re-ranged.
    if (highest > lowest && (highest > 1.01f || lowest < -0.01f)) out.range = {lowest, highest};
    else out.range = {0.f, 1.f};
    const float low = out.range[0];
    const float range_width = std::max(out.range[1] - out.range[0], kMinRangeWidth);

    std::vector<float> scratch;
    scratch.reserve(n);
    std::array<float, 3> p90{};
    for (std::size_t c = 0; c < 3; ++c) {
        const ChannelStats s = channel_stats(lists[c], scratch, low, range_width);
        out.median[c] = s.median;
        out.sigma[c] = s.sigma;
        p90[c] = s.p90;
    }

    // Bin 255 holds only values at or above the top of the range; NaN
    // (possible only when the range width overflows) counts as bin 0.
    for (float v : lists[1]) {
        if (!(v > 0.f)) v = 0.f;
        if (v > 1.f) v = 1.f;
        const auto bin = static_cast<std::size_t>(std::floor(v * 255.f));
        ++out.histogram[bin];
    }

    if (const auto& hint = info.metadata.linear_hint) {
        out.likely_linear = *hint;
        out.detection = "Metadata";
    } else {
        out.likely_linear = median_of_three(out.median) < 0.12f && median_of_three(p90) < 0.35f;
        out.detection = "Pixel statistics (estimate)";
    }

    for (std::size_t c = 0; c < 3; ++c) {
        const ChannelStretch s = stretch_channel(out.median[c], out.sigma[c]);
        out.unlinked.black[c] = s.black;
        out.unlinked.mid[c] = s.mid;
        out.unlinked.white[c] = 1.f;
    }
    const auto& u = out.unlinked;
    const float black = ((u.black[0] + u.black[1]) + u.black[2]) / 3.f;
    const float mid = ((u.mid[0] + u.mid[1]) + u.mid[2]) / 3.f;
    out.linked.black = {black, black, black};
    out.linked.mid = {mid, mid, mid};
    out.linked.white = {1.f, 1.f, 1.f};
    return out;
}

void to_json(nlohmann::json& out, const StretchParameters& s) {
    out = nlohmann::json::object();
    out["black"] = s.black;
    out["mid"] = s.mid;
    out["white"] = s.white;
}

void to_json(nlohmann::json& out, const DisplayInfo& d) {
    out = nlohmann::json::object();
    out["detection"] = d.detection;
    out["histogram"] = d.histogram;
    out["likely_linear"] = d.likely_linear;
    out["linked"] = d.linked;
    out["median"] = d.median;
    out["range"] = d.range;
    out["sigma"] = d.sigma;
    out["unlinked"] = d.unlinked;
}

}  // namespace sorvel::display
