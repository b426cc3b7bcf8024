#include "starfield.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sorvel::test {
namespace {

struct Star {
    double x = 0, y = 0;
    double peak = 0;
    double warmth = 0;  // 0 hot (blue-white) .. 1 cool (orange)
};

void validate(const StarfieldOptions& o) {
    if (o.width == 0 || o.height == 0) throw std::invalid_argument("star field needs a size");
    if (!(o.fwhm_px > 0)) throw std::invalid_argument("FWHM must be positive");
    if (!(o.peak_min > 0) || o.peak_max < o.peak_min)
        throw std::invalid_argument("peak range must be positive and ordered");
    if (!(o.power_law_index > 0)) throw std::invalid_argument("power-law index must be positive");
}

std::uint64_t noise_seed(const StarfieldOptions& o) {
    if (o.noise_seed != 0) return o.noise_seed;
    // A fixed mix so that a field's noise differs from its star layout.
    return (o.seed ^ 0xD1B54A32D192ED03ULL) * 0x9E3779B97F4A7C15ULL;
}

// Every star draws the same four numbers in the same order, so a mono and a
// colour field of one seed share their layout.
std::vector<Star> make_stars(const StarfieldOptions& o) {
    GaussianSource rng(o.seed);
    const double margin = 3.0 * o.fwhm_px;  // stars may sit partly outside the frame
    std::vector<Star> stars(o.stars);
    for (Star& s : stars) {
        s.x = -margin + rng.uniform() * (o.width + 2 * margin) + o.offset_x;
        s.y = -margin + rng.uniform() * (o.height + 2 * margin) + o.offset_y;
        const double u = rng.uniform();
        s.peak = std::min(o.peak_max, o.peak_min * std::pow(1.0 - u, -1.0 / o.power_law_index));
        s.warmth = rng.uniform();
    }
    return stars;
}

std::array<double, 3> star_colour(double warmth) { return {0.7 + 0.6 * warmth, 1.0, 1.3 - 0.6 * warmth}; }

// Fills `plane` with sky plus stars (each scaled by `weight(star)`), then
// noise from `noise`, then the saturation clip.
template <class Weight>
void render_plane(const StarfieldOptions& o, const std::vector<Star>& stars, double sky, double gradient, Weight weight,
                  GaussianSource& noise, float* plane) {
    const std::size_t w = o.width, h = o.height;
    const double gradient_step = w > 1 ? gradient / static_cast<double>(w - 1) : 0.0;
    for (std::size_t y = 0; y < h; ++y) {
        float* row = plane + y * w;
        for (std::size_t x = 0; x < w; ++x) row[x] = static_cast<float>(sky + gradient_step * static_cast<double>(x));
    }

    const double sigma = o.fwhm_px / (2.0 * std::sqrt(2.0 * std::numbers::ln2));
    const double inv_two_sigma2 = 1.0 / (2.0 * sigma * sigma);
    std::vector<double> gx, gy;
    for (const Star& s : stars) {
        const double peak = s.peak * weight(s);
        if (!(peak > 0)) continue;
        // Out to where the profile drops below 0.05 sample units.
        const double reach = sigma * std::sqrt(2.0 * std::log(std::max(peak / 0.05, 1.0)));
        const double radius = std::min(std::ceil(reach), 96.0);
        const long x0 = std::max(0L, static_cast<long>(std::floor(s.x - radius)));
        const long x1 = std::min(static_cast<long>(w) - 1, static_cast<long>(std::ceil(s.x + radius)));
        const long y0 = std::max(0L, static_cast<long>(std::floor(s.y - radius)));
        const long y1 = std::min(static_cast<long>(h) - 1, static_cast<long>(std::ceil(s.y + radius)));
        if (x0 > x1 || y0 > y1) continue;
        // The Gaussian is separable: one exponential per column and per row.
        gx.resize(static_cast<std::size_t>(x1 - x0 + 1));
        gy.resize(static_cast<std::size_t>(y1 - y0 + 1));
        for (long x = x0; x <= x1; ++x) {
            const double d = static_cast<double>(x) - s.x;
            gx[static_cast<std::size_t>(x - x0)] = std::exp(-d * d * inv_two_sigma2);
        }
        for (long y = y0; y <= y1; ++y) {
            const double d = static_cast<double>(y) - s.y;
            gy[static_cast<std::size_t>(y - y0)] = peak * std::exp(-d * d * inv_two_sigma2);
        }
        for (long y = y0; y <= y1; ++y) {
            float* row = plane + static_cast<std::size_t>(y) * w;
            const double fy = gy[static_cast<std::size_t>(y - y0)];
            for (long x = x0; x <= x1; ++x) row[x] += static_cast<float>(fy * gx[static_cast<std::size_t>(x - x0)]);
        }
    }

    const std::size_t n = w * h;
    const float clip = o.saturation ? static_cast<float>(*o.saturation) : 0.f;
    for (std::size_t i = 0; i < n; ++i) {
        float v = plane[i];
        if (o.noise_sigma > 0) v += static_cast<float>(o.noise_sigma * noise.next());
        if (o.saturation) v = std::min(v, clip);
        plane[i] = v;
    }
}

int channel_of(char filter) {
    switch (filter) {
        case 'R': return 0;
        case 'G': return 1;
        case 'B': return 2;
        default: break;
    }
    throw std::invalid_argument("colour-filter pattern letters are R, G and B");
}

}  // namespace

double GaussianSource::uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

double GaussianSource::next() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // Box-Muller; 1 - u keeps the logarithm away from zero.
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    spare_ = r * std::sin(angle);
    has_spare_ = true;
    return r * std::cos(angle);
}

std::vector<std::uint16_t> round_to_u16(std::span<const float> values) {
    std::vector<std::uint16_t> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(),
                   [](float v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.f, 65535.f))); });
    return out;
}

std::vector<float> starfield(const StarfieldOptions& o) {
    validate(o);
    const auto stars = make_stars(o);
    GaussianSource noise(noise_seed(o));
    std::vector<float> plane(static_cast<std::size_t>(o.width) * o.height);
    render_plane(
        o, stars, o.background, o.gradient, [](const Star&) { return 1.0; }, noise, plane.data());
    return plane;
}

std::vector<std::uint16_t> starfield_u16(const StarfieldOptions& o) { return round_to_u16(starfield(o)); }

std::vector<float> colour_starfield(const ColourOptions& c) {
    const StarfieldOptions& o = c.field;
    validate(o);
    const auto stars = make_stars(o);
    GaussianSource noise(noise_seed(o));
    const std::size_t n = static_cast<std::size_t>(o.width) * o.height;
    std::vector<float> planes(3 * n);
    for (int ch = 0; ch < 3; ++ch) {
        const auto tint = c.sky_tint[static_cast<std::size_t>(ch)];
        render_plane(
            o, stars, o.background * tint, o.gradient * tint,
            [ch](const Star& s) { return star_colour(s.warmth)[static_cast<std::size_t>(ch)]; }, noise,
            planes.data() + static_cast<std::size_t>(ch) * n);
    }
    return planes;
}

std::vector<std::uint16_t> bayer_mosaic_u16(std::span<const float> planes, std::uint32_t width, std::uint32_t height,
                                            const std::string& pattern) {
    if (pattern != "RGGB" && pattern != "BGGR" && pattern != "GRBG" && pattern != "GBRG")
        throw std::invalid_argument("pattern must be RGGB, BGGR, GRBG or GBRG");
    const std::size_t w = width, h = height, n = w * h;
    if (planes.size() != 3 * n) throw std::invalid_argument("mosaic needs three planes");
    int channel[4];
    for (std::size_t i = 0; i < 4; ++i) channel[i] = channel_of(pattern[i]);
    std::vector<float> mosaic(n);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const auto ch = static_cast<std::size_t>(channel[(y & 1) * 2 + (x & 1)]);
            mosaic[y * w + x] = planes[ch * n + y * w + x];
        }
    return round_to_u16(mosaic);
}

std::vector<std::uint16_t> bayer_starfield_u16(const ColourOptions& c, const std::string& pattern) {
    return bayer_mosaic_u16(colour_starfield(c), c.field.width, c.field.height, pattern);
}

std::vector<float> render_truth(std::uint32_t width, std::uint32_t height, const Backdrop& sky, double noise,
                                std::uint64_t seed, const std::vector<TruthStar>& stars,
                                std::optional<double> saturation) {
    const std::size_t w = width, h = height;
    std::vector<double> field(w * h);
    const double step_x = w > 1 ? sky.gradient_x / static_cast<double>(w - 1) : 0.0;
    const double step_y = h > 1 ? sky.gradient_y / static_cast<double>(h - 1) : 0.0;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            field[y * w + x] = sky.level + step_x * static_cast<double>(x) + step_y * static_cast<double>(y);
    for (const Nebula& n : sky.nebulae) {
        const long reach = static_cast<long>(std::ceil(6 * n.sigma));
        const long x0 = std::max(0L, static_cast<long>(n.x) - reach);
        const long x1 = std::min(static_cast<long>(w) - 1, static_cast<long>(n.x) + reach);
        const long y0 = std::max(0L, static_cast<long>(n.y) - reach);
        const long y1 = std::min(static_cast<long>(h) - 1, static_cast<long>(n.y) + reach);
        for (long y = y0; y <= y1; ++y)
            for (long x = x0; x <= x1; ++x) {
                const double dx = static_cast<double>(x) - n.x, dy = static_cast<double>(y) - n.y;
                field[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] +=
                    n.peak * std::exp(-(dx * dx + dy * dy) / (2 * n.sigma * n.sigma));
            }
    }
    for (const TruthStar& s : stars) {
        const double c = std::cos(s.angle), sn = std::sin(s.angle);
        const double a = 1 / (s.sigma_major * s.sigma_major), b = 1 / (s.sigma_minor * s.sigma_minor);
        // Inverse covariance of the rotated ellipse: q = 1 at one sigma.
        const double ixx = a * c * c + b * sn * sn, iyy = a * sn * sn + b * c * c, ixy = (a - b) * c * sn;
        // A Moffat profile with the same half maximum, at q = 2 ln 2.
        const double moffat_scale = s.beta > 0 ? (std::pow(2.0, 1 / s.beta) - 1) / (2 * std::numbers::ln2) : 0;
        // Out to where the profile falls below a thousandth of the noise
        // (or of one unit without noise), at most 64 pixels.
        const double floor = (noise > 0 ? noise : 1.0) * 1e-3 / s.peak;
        double reach_sigmas = 0;
        if (floor < 1) {
            reach_sigmas = s.beta > 0 ? std::sqrt((std::pow(floor, -1 / s.beta) - 1) / moffat_scale)
                                      : std::sqrt(-2 * std::log(floor));
        }
        const int reach = static_cast<int>(std::min(64.0, std::ceil(reach_sigmas * s.sigma_major)));
        const int x0 = std::max(0, static_cast<int>(s.x) - reach);
        const int x1 = std::min(static_cast<int>(w) - 1, static_cast<int>(s.x) + reach);
        const int y0 = std::max(0, static_cast<int>(s.y) - reach);
        const int y1 = std::min(static_cast<int>(h) - 1, static_cast<int>(s.y) + reach);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double dx = x - s.x, dy = y - s.y;
                const double q = ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy;
                const double f = s.beta > 0 ? std::pow(1 + moffat_scale * q, -s.beta) : std::exp(-0.5 * q);
                field[std::size_t(y) * w + std::size_t(x)] += s.peak * f;
            }
    }
    GaussianSource rng(seed);
    std::vector<float> out(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        double v = field[i] + (noise > 0 ? noise * rng.next() : 0.0);
        if (saturation) v = std::min(v, *saturation);
        out[i] = static_cast<float>(v);
    }
    return out;
}

double truth_hfd(double fwhm, double beta) {
    if (beta <= 0) return fwhm;  // a Gaussian's half-flux diameter is its FWHM
    // Light within r: 1 - (1 + r^2 / alpha^2)^(1 - beta); FWHM = 2 alpha
    // sqrt(2^(1/beta) - 1).
    const double alpha = fwhm / (2 * std::sqrt(std::pow(2.0, 1 / beta) - 1));
    return 2 * alpha * std::sqrt(std::pow(2.0, 1 / (beta - 1)) - 1);
}

}  // namespace sorvel::test
