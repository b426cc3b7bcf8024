#include "analysis/detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>

#include "display.h"
#include "image.h"
#include "parallel.h"

namespace sorvel::analysis::detection {
namespace {

struct Offset {
    int dx;
    int dy;
};

// The square ring max(|dx|, |dy|) = 8 (64 pixels) that gives the local
// background, and the disc dx^2 + dy^2 <= 64 (197 pixels) that is measured.
constexpr int kRadius = static_cast<int>(kReach);
constexpr std::size_t kRingSize = 64;
constexpr std::size_t kApertureSize = 197;

constexpr std::array<Offset, kRingSize> make_ring() {
    std::array<Offset, kRingSize> out{};
    std::size_t n = 0;
    for (int dy = -kRadius; dy <= kRadius; ++dy)
        for (int dx = -kRadius; dx <= kRadius; ++dx)
            if (std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy) == kRadius) out[n++] = {dx, dy};
    return out;
}

constexpr std::array<Offset, kApertureSize> make_aperture() {
    std::array<Offset, kApertureSize> out{};
    std::size_t n = 0;
    for (int dy = -kRadius; dy <= kRadius; ++dy)
        for (int dx = -kRadius; dx <= kRadius; ++dx)
            if (dx * dx + dy * dy <= kRadius * kRadius) out[n++] = {dx, dy};
    return out;
}

constexpr auto kRing = make_ring();
constexpr auto kAperture = make_aperture();

constexpr std::uint32_t kCell = 16;
constexpr std::uint32_t kCancelPixels = 4096;
constexpr std::uint32_t kCancelColumns = 1024;

// Adaptive moments: the Gaussian weight has twice the covariance of the star
// estimate (the measurement relies on this factor: model star times weight is
// then the weight cubed). A weight matched to the star would be a little less
// noisy, but it halves the weighted light's variance, and a 2-pixel star
// sampled at pixel centres then depends strongly on where its centre falls
// within the pixel.
constexpr double kWeightScale = 2.0;
static_assert(kWeightScale == 2.0, "measure() computes the weight as exp(-rho^2 / 4)");
constexpr int kMaxIterations = 32;
// Convergence: the centre moves less than this (pixels) and the covariance
// by less than this fraction of its trace.
constexpr double kCentreTolerance = 1e-3;
constexpr double kShapeTolerance = 1e-4;

// The limits of an acceptable star shape.
constexpr double kMaxCentroidOffset = 1.5;  // from the peak pixel, each axis
constexpr double kMinMinor = 0.25;          // pixels^2
constexpr double kMaxMajor = 16.0;          // pixels^2
constexpr double kMinAxisRatio = 0.05;      // minor / major
constexpr double kMinFwhm = 1.3;
constexpr double kMaxFwhm = 9.0;

// The profile fit: k = 1 / beta of the Moffat profile, from nearly Gaussian
// (beta 100) to beta 1, whose wings no star has.
constexpr double kMinProfileK = 0.01;
constexpr double kMaxProfileK = 1.0;
// The fit stops when a step moves the half width by less than this
// fraction (and k by less than ten times it), or after this many trials.
constexpr double kFitTolerance = 5e-4;
constexpr double kFitShapeWeight = 0.1;
constexpr int kMaxFitTrials = 40;
// Gaussian half width at half maximum in sigmas, sqrt(2 ln 2).
constexpr double kHalfWidthPerSigma = 1.1774100225154747;

// The sky map samples every other pixel of every other row of a cell, in
// a staggered pattern: about 256 values per cell, whose median is good to a
// tenth of a noise sigma.
constexpr std::uint32_t kSkyColumnStep = 2;
// A noise sigma from the median absolute difference of neighbours.
constexpr float kNoisePerDifference = 1.04836f;

bool is_finite(float v) { return std::isfinite(v); }

// A symmetric 2 x 2 matrix.
struct Sym {
    double xx = 0, xy = 0, yy = 0;

    double det() const { return xx * yy - xy * xy; }
    double trace() const { return xx + yy; }
    bool positive() const { return xx > 0 && det() > 0; }
    Sym inverse() const {
        const double d = det();
        return {yy / d, -xy / d, xx / d};
    }
};

// Weighted sums of light about the current centre.
struct Moments {
    double s0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;

    void add(double f, double ux, double uy) {
        s0 += f;
        sx += f * ux;
        sy += f * uy;
        sxx += f * ux * ux;
        sxy += f * ux * uy;
        syy += f * uy * uy;
    }

    // The Gaussian that, seen through a Gaussian weight of inverse
    // covariance `wi` centred on the current centre, shows these moments:
    // its covariance S = (Q^-1 - W^-1)^-1 from the weighted covariance Q,
    // and its centre offset (I + S W^-1) m from the weighted mean m. None
    // when the moments are not those of any such Gaussian.
    struct Gaussian {
        Sym shape;
        double centre_x, centre_y;
    };
    std::optional<Gaussian> deconvolved(const Sym& wi) const {
        if (!(s0 > 0)) return std::nullopt;
        const double mx = sx / s0, my = sy / s0;
        const Sym q{sxx / s0 - mx * mx, sxy / s0 - mx * my, syy / s0 - my * my};
        if (!q.positive()) return std::nullopt;
        const Sym qi = q.inverse();
        const Sym a{qi.xx - wi.xx, qi.xy - wi.xy, qi.yy - wi.yy};
        if (!a.positive()) return std::nullopt;
        const Sym s = a.inverse();
        const double px = s.xx * wi.xx + s.xy * wi.xy, pxy = s.xx * wi.xy + s.xy * wi.yy;
        const double pyx = s.xy * wi.xx + s.yy * wi.xy, py = s.xy * wi.xy + s.yy * wi.yy;
        return Gaussian{s, mx + px * mx + pxy * my, my + pyx * mx + py * my};
    }
};

struct Pixel {
    double dx, dy;  // offset from the peak pixel
    double value;   // luminance above the local background
};

// Eccentricity sqrt(1 - minor / major) of the star's covariance S, with
// the share that pixel noise adds taken out. Noise always makes a star look
// elongated: the ellipticity (e1, e2) = (Sxx - Syy, 2 Sxy) / (Sxx + Syy)
// gains the variance of its two components, which for a round star of 50
// sigma reads as eccentricity 0.2 to 0.3. That variance follows from the
// per-pixel noise by propagating it through the weighted moments (first
// order, weight held fixed) and is subtracted from |e|^2.
double eccentricity(std::span<const Pixel> pixels, const Sym& shape, double cx, double cy, double noise) {
    const Sym si = shape.inverse();
    const Sym wi{si.xx / kWeightScale, si.xy / kWeightScale, si.yy / kWeightScale};
    Moments seen;
    std::array<double, kApertureSize> weights;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const double ux = pixels[i].dx - cx, uy = pixels[i].dy - cy;
        weights[i] = std::exp(-0.25 * (si.xx * ux * ux + 2 * si.xy * ux * uy + si.yy * uy * uy));
        seen.add(pixels[i].value * weights[i], ux, uy);
    }
    const double trace = shape.trace();
    const double e1 = (shape.xx - shape.yy) / trace, e2 = 2 * shape.xy / trace;
    double e_squared = e1 * e1 + e2 * e2;
    const auto star = seen.deconvolved(wi);
    if (star && noise > 0) {
        const double mx = seen.sx / seen.s0, my = seen.sy / seen.s0;
        const Sym q{seen.sxx / seen.s0 - mx * mx, seen.sxy / seen.s0 - mx * my, seen.syy / seen.s0 - my * my};
        // dS = F dQ F^T with F = S_seen Q^-1, the derivative of
        // S = (Q^-1 - W^-1)^-1.
        const Sym qi = q.inverse();
        const Sym& f = star->shape;
        const double fxx = f.xx * qi.xx + f.xy * qi.xy, fxy = f.xx * qi.xy + f.xy * qi.yy;
        const double fyx = f.xy * qi.xx + f.yy * qi.xy, fyy = f.xy * qi.xy + f.yy * qi.yy;
        double variance = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const double ux = pixels[i].dx - cx - mx, uy = pixels[i].dy - cy - my;
            const double k = weights[i] / seen.s0;
            const double axx = k * (ux * ux - q.xx), axy = k * (ux * uy - q.xy), ayy = k * (uy * uy - q.yy);
            // F A F^T for the symmetric A.
            const double bxx = fxx * axx + fxy * axy, bxy = fxx * axy + fxy * ayy;
            const double byx = fyx * axx + fyy * axy, byy = fyx * axy + fyy * ayy;
            const double dxx = bxx * fxx + bxy * fxy, dxy = bxx * fyx + bxy * fyy, dyy = byx * fyx + byy * fyy;
            const double de1 = (dxx - dyy - e1 * (dxx + dyy)) / trace;
            const double de2 = (2 * dxy - e2 * (dxx + dyy)) / trace;
            variance += de1 * de1 + de2 * de2;
        }
        e_squared = std::max(e_squared - noise * noise * variance, 0.0);
    }
    // |e| = (major - minor) / (major + minor), so 1 - minor / major = 2 |e| / (1 + |e|).
    const double e = std::sqrt(e_squared);
    return std::sqrt(2 * e / (1 + e));
}

// The sky's slope (per pixel, in x and y) across the ring: half the
// difference of the medians of opposite sides over the ring's radius. None
// along an axis where either side has fewer than 5 finite values.
std::pair<float, float> ring_tilt(std::span<const float> ring, std::span<const Offset> offsets) {
    std::array<std::array<float, 2 * kReach + 1>, 4> sides;  // left, right, top, bottom
    std::array<std::size_t, 4> counts{};
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Offset o = offsets[i];
        if (o.dx == -kRadius) sides[0][counts[0]++] = ring[i];
        if (o.dx == kRadius) sides[1][counts[1]++] = ring[i];
        if (o.dy == -kRadius) sides[2][counts[2]++] = ring[i];
        if (o.dy == kRadius) sides[3][counts[3]++] = ring[i];
    }
    auto median = [&](std::size_t side) {
        return display::quantile(std::span<float>(sides[side].data(), counts[side]), 0.5);
    };
    auto slope = [&](std::size_t low, std::size_t high) {
        if (counts[low] < 5 || counts[high] < 5) return 0.f;
        return (median(high) - median(low)) / (2.f * static_cast<float>(kRadius));
    };
    return {slope(0, 1), slope(2, 3)};
}

// The cells of one axis: `cells` spans of nearly equal length over
// [0, length), and the pixel-centre coordinate of each span's middle.
std::uint32_t cell_count(std::uint32_t length) {
    return std::max<std::uint32_t>(1, (length + kSkyCell / 2) / kSkyCell);
}
std::uint32_t cell_begin(std::uint32_t i, std::uint32_t cells, std::uint32_t length) {
    return static_cast<std::uint32_t>(std::uint64_t{i} * length / cells);
}

// The median of the values within 3 noise sigmas of their median: star
// light above that no longer pulls it up. Reorders `values`.
float clipped_median(std::vector<float>& values, float noise) {
    const std::size_t n = values.size();
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    const float median = *middle;
    if (!(noise > 0)) return median;
    const float low = median - 3 * noise, high = median + 3 * noise;
    const auto below =
        static_cast<std::size_t>(std::count_if(values.begin(), middle, [&](float v) { return v < low; }));
    const auto above = static_cast<std::size_t>(std::count_if(middle, values.end(), [&](float v) { return v > high; }));
    // The kept values are ranks [below, n - above) of the sorted whole.
    const std::size_t rank = below + (n - above - below) / 2;
    if (rank == n / 2) return median;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
    if (rank < n / 2)
        std::nth_element(values.begin(), at, middle);
    else
        std::nth_element(middle + 1, at, values.end());
    return *at;
}

// Maps the sky of a filled buffer (see SkyMesh).
SkyMesh map_sky(const Samples& s) {
    // The clipping level: the noise of this buffer, from differences of
    // horizontal neighbours as for the whole image.
    float noise = 0.f;
    {
        std::vector<float> differences;
        for (std::uint32_t y = 0; y < s.height; y += 4) {
            const float* row = s.values.data() + std::size_t{y} * s.width;
            for (std::uint32_t x = (y / 4) % 16; x + 1 < s.width; x += 16) {
                const float d = std::abs(row[x] - row[x + 1]);
                if (is_finite(d)) differences.push_back(d);
            }
        }
        if (!differences.empty()) {
            auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
            std::nth_element(differences.begin(), middle, differences.end());
            noise = kNoisePerDifference * *middle;
        }
    }
    SkyMesh mesh;
    mesh.columns = cell_count(s.width);
    mesh.rows = cell_count(s.height);
    mesh.x_centre.resize(mesh.columns);
    mesh.y_centre.resize(mesh.rows);
    for (std::uint32_t i = 0; i < mesh.columns; ++i)
        mesh.x_centre[i] = 0.5f * static_cast<float>(cell_begin(i, mesh.columns, s.width) +
                                                     cell_begin(i + 1, mesh.columns, s.width) - 1);
    for (std::uint32_t j = 0; j < mesh.rows; ++j)
        mesh.y_centre[j] =
            0.5f * static_cast<float>(cell_begin(j, mesh.rows, s.height) + cell_begin(j + 1, mesh.rows, s.height) - 1);

    mesh.level.resize(std::size_t{mesh.rows} * mesh.columns);
    parallel::for_rows(static_cast<std::uint32_t>(mesh.level.size()), 16, [&](std::uint32_t begin, std::uint32_t end) {
        std::vector<float> values;
        for (std::uint32_t c = begin; c < end; ++c) {
            const std::uint32_t i = c % mesh.columns, j = c / mesh.columns;
            const std::uint32_t x0 = cell_begin(i, mesh.columns, s.width),
                                x1 = cell_begin(i + 1, mesh.columns, s.width);
            const std::uint32_t y0 = cell_begin(j, mesh.rows, s.height), y1 = cell_begin(j + 1, mesh.rows, s.height);
            values.clear();
            std::size_t sampled = 0;
            // Short cells (the bands of very wide images) take every row.
            const std::uint32_t row_step = y1 - y0 >= kSkyCell / 2 ? 2 : 1;
            for (std::uint32_t y = y0; y < y1; y += row_step) {
                const float* row = s.values.data() + std::size_t{y} * s.width;
                for (std::uint32_t x = x0 + ((y / row_step) & 1); x < x1; x += kSkyColumnStep) {
                    ++sampled;
                    if (is_finite(row[x])) values.push_back(row[x]);
                }
            }
            mesh.level[c] = values.size() * 4 >= sampled && !values.empty() ? clipped_median(values, noise)
                                                                            : std::numeric_limits<float>::quiet_NaN();
        }
    });
    return mesh;
}

// Where `pos` falls between the centres: the lower index and the weight of
// the upper one (0 below the first centre, beyond the last the last alone).
std::pair<std::uint32_t, float> bracket(const std::vector<float>& centres, float pos) {
    const auto upper = std::upper_bound(centres.begin(), centres.end(), pos);
    if (upper == centres.begin()) return {0, 0.f};
    if (upper == centres.end()) return {static_cast<std::uint32_t>(centres.size() - 1), 0.f};
    const auto lower = static_cast<std::uint32_t>(upper - centres.begin() - 1);
    return {lower, (pos - centres[lower]) / (*upper - centres[lower])};
}

// Linear blend that lets a missing (NaN) end give way to the other.
float blend(float a, float b, float w) {
    if (!is_finite(a)) return b;
    if (!is_finite(b) || w == 0.f) return a;
    return a + (b - a) * w;
}

// The fitted profile amplitude (1 + (2^k - 1) rho^2 / h^2)^(-1/k) + offset
// over the aperture: its squared residuals and normal equations.
struct ProfileFit {
    double amplitude, offset, h, k;
};
struct FitPass {
    double cost = 0;
    std::array<std::array<double, 4>, 4> jtj{};  // over (amplitude, offset, h, k)
    std::array<double, 4> jtr{};
};

FitPass fit_pass(std::span<const Pixel> pixels, std::span<const double> rho2, const ProfileFit& p) {
    FitPass out;
    const double a = std::expm1(p.k * std::numbers::ln2);  // 2^k - 1
    const double inv_h2 = 1 / (p.h * p.h), inv_k = 1 / p.k;
    // d/dh and d/dk of f = exp(-l / k), l = log(1 + a s):
    // f 2 a s / (k h (1 + a s)) and f / k (l / k - ln 2 (1 + a) / a * a s / (1 + a s)).
    // As k goes to 0 both stay finite (a / k tends to ln 2), and k never
    // reaches 0.
    const double dh_scale = 2 * inv_k / p.h;
    const double dk_scale = std::numbers::ln2 * (1 + a) / a;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Single precision for the two transcendental functions, which
        // dominate the fit's time; the sums stay double.
        const double as = a * rho2[i] * inv_h2;
        const double l = std::log1p(static_cast<float>(as));
        const double f = std::exp(static_cast<float>(-l * inv_k));
        const double tail = as / (1 + as);
        const double df_dh = f * dh_scale * tail;
        const double df_dk = f * inv_k * (l * inv_k - dk_scale * tail);
        const std::array<double, 4> j{f, 1.0, p.amplitude * df_dh, p.amplitude * df_dk};
        const double r = pixels[i].value - (p.amplitude * f + p.offset);
        out.cost += r * r;
        for (std::size_t u = 0; u < 4; ++u) {
            out.jtr[u] += j[u] * r;
            for (std::size_t v = 0; v <= u; ++v) out.jtj[u][v] += j[u] * j[v];
        }
    }
    for (std::size_t u = 0; u < 4; ++u)
        for (std::size_t v = u + 1; v < 4; ++v) out.jtj[u][v] = out.jtj[v][u];
    return out;
}

// Solves (J^T J + lambda diag(J^T J)) d = J^T r; false when singular.
bool damped_step(const FitPass& pass, double lambda, std::array<double, 4>& d) {
    std::array<std::array<double, 5>, 4> m{};
    for (std::size_t u = 0; u < 4; ++u) {
        for (std::size_t v = 0; v < 4; ++v) m[u][v] = pass.jtj[u][v];
        m[u][u] += lambda * (pass.jtj[u][u] > 0 ? pass.jtj[u][u] : 1.0);
        m[u][4] = pass.jtr[u];
    }
    for (std::size_t c = 0; c < 4; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < 4; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
        if (!(std::abs(m[pivot][c]) > 0)) return false;
        std::swap(m[c], m[pivot]);
        for (std::size_t r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double factor = m[r][c] / m[c][c];
            for (std::size_t v = c; v < 5; ++v) m[r][v] -= factor * m[c][v];
        }
    }
    for (std::size_t c = 0; c < 4; ++c) d[c] = m[c][4] / m[c][c];
    return true;
}

// Fits the profile to the pixels by least squares (Levenberg-Marquardt),
// with rho2[i] the squared distance of pixel i in the star's shape; the
// offset absorbs what the ring's level took of the star's wings. Returns
// the half width h (in units of rho), or none when the fit does not settle
// on a star-like profile.
std::optional<double> fit_profile(std::span<const Pixel> pixels, std::span<const double> rho2) {
    // Start: a Moffat profile of beta about 7 with the half width of the
    // Gaussian the moments describe; amplitude and offset by linear least
    // squares.
    ProfileFit p{0, 0, kHalfWidthPerSigma, 0.15};
    {
        const double a = std::expm1(p.k * std::numbers::ln2);
        double sf = 0, sff = 0, sv = 0, sfv = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const double f = std::exp(-std::log1p(a * rho2[i] / (p.h * p.h)) / p.k);
            sf += f;
            sff += f * f;
            sv += pixels[i].value;
            sfv += f * pixels[i].value;
        }
        const double n = static_cast<double>(pixels.size());
        const double det = sff * n - sf * sf;
        if (!(det > 0)) return std::nullopt;
        p.amplitude = (sfv * n - sf * sv) / det;
        p.offset = (sff * sv - sf * sfv) / det;
        if (!(p.amplitude > 0)) return std::nullopt;
    }
    FitPass pass = fit_pass(pixels, rho2, p);
    double lambda = 1e-3;
    for (int trial = 0; trial < kMaxFitTrials; ++trial) {
        std::array<double, 4> d;
        if (!damped_step(pass, lambda, d)) {
            lambda *= 10;
            continue;
        }
        const ProfileFit next{p.amplitude + d[0], p.offset + d[1], p.h + d[2],
                              std::clamp(p.k + d[3], kMinProfileK, kMaxProfileK)};
        if (!(next.amplitude > 0 && next.h > 0.5 * p.h && next.h < 2 * p.h && std::isfinite(next.offset))) {
            lambda *= 10;
            continue;
        }
        const FitPass next_pass = fit_pass(pixels, rho2, next);
        if (!(next_pass.cost <= pass.cost)) {
            lambda *= 10;
            continue;
        }
        const double step = std::max(std::abs(next.h - p.h) / p.h, std::abs(next.k - p.k) * kFitShapeWeight);
        p = next;
        pass = next_pass;
        lambda = std::max(lambda * 0.1, 1e-9);
        if (step < kFitTolerance) break;
    }
    if (!std::isfinite(p.h) || !(p.h > 0)) return std::nullopt;
    return p.h;
}

}  // namespace

float luminance(const Image& image, std::uint32_t x, std::uint32_t y) {
    const auto c = image.rgb(x, y);
    return (0.2126f * c[0] + 0.7152f * c[1]) + 0.0722f * c[2];
}

float sky_offset(float local, const Thresholds& t) {
    if (!is_finite(local)) return 0.f;
    const float difference = local - t.background();
    const float tolerance = kSkyTolerance * t.noise;
    const float size = std::abs(difference);
    if (!(size > tolerance)) return 0.f;
    // From the tolerance to twice it the offset grows to the full
    // difference, so that the levels follow the sky continuously.
    if (size >= 2 * tolerance) return difference;
    return std::copysign(2 * (size - tolerance), difference);
}

Result<Samples> Samples::load(const Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                              std::uint32_t height, const CancelFlag& cancel) {
    const ImageInfo& info = image.info();
    SORVEL_CHECK(std::uint64_t{x0} + width <= info.width && std::uint64_t{y0} + height <= info.height);
    Samples s;
    s.x0 = x0;
    s.y0 = y0;
    s.width = width;
    s.height = height;
    s.values.resize(std::size_t{width} * height);

    // A float raster without a colour-filter pattern is read directly; the
    // arithmetic is the same as luminance() over rgb(), so both paths give
    // the same bits.
    const auto raster = image.raster();
    const auto& bayer = info.metadata.bayer;
    const std::uint32_t channels = info.source_channels;
    const bool direct = !raster.empty() && (channels >= 3 || !bayer || bayer->size() != 4);

    auto fill = [&](std::uint32_t row, std::uint32_t from, std::uint32_t to) {
        float* out = s.values.data() + std::size_t{row} * width;
        const std::uint32_t y = y0 + row;
        if (!direct) {
            for (std::uint32_t i = from; i < to; ++i) out[i] = luminance(image, x0 + i, y);
            return;
        }
        const float* in = raster.data() + (std::size_t{y} * info.width + x0) * channels;
        if (channels >= 3) {
            for (std::uint32_t i = from; i < to; ++i) {
                const float* p = in + std::size_t{i} * channels;
                out[i] = (0.2126f * p[0] + 0.7152f * p[1]) + 0.0722f * p[2];
            }
        } else if (channels == 1) {
            for (std::uint32_t i = from; i < to; ++i) {
                const float v = in[i];
                out[i] = (0.2126f * v + 0.7152f * v) + 0.0722f * v;
            }
        } else {
            for (std::uint32_t i = from; i < to; ++i) {
                const float v = in[std::size_t{i} * channels];
                out[i] = (0.2126f * v + 0.7152f * v) + 0.0722f * v;
            }
        }
    };

    parallel::for_rows(height, 4, [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t row = begin; row < end; ++row) {
            for (std::uint32_t from = 0; from < width; from += kCancelPixels) {
                if (is_cancelled(cancel)) return;
                fill(row, from, std::min(width, from + kCancelPixels));
            }
        }
    });
    if (is_cancelled(cancel)) return cancelled();
    s.sky = map_sky(s);
    return s;
}

void StarIndex::add(std::uint32_t x, std::uint32_t y) { cells_[key(x / kCell, y / kCell)].emplace_back(x, y); }

bool StarIndex::nearby(std::uint32_t x, std::uint32_t y) const {
    if (cells_.empty()) return false;
    const std::uint32_t cx = x / kCell, cy = y / kCell;
    for (std::uint32_t j = cy == 0 ? 0 : cy - 1; j <= cy + 1; ++j) {
        for (std::uint32_t i = cx == 0 ? 0 : cx - 1; i <= cx + 1; ++i) {
            auto it = cells_.find(key(i, j));
            if (it == cells_.end()) continue;
            for (const auto& [sx, sy] : it->second) {
                const std::uint32_t ddx = sx > x ? sx - x : x - sx;
                const std::uint32_t ddy = sy > y ? sy - y : y - sy;
                if (ddx <= kIsolation && ddy <= kIsolation) return true;
            }
        }
    }
    return false;
}

Candidate measure(const Samples& samples, std::uint32_t x, std::uint32_t y, const Thresholds& t) {
    Candidate rejected;
    rejected.x = x;
    rejected.y = y;

    // Local background: a plane through the ring. Its tilt is the
    // difference of the medians of opposite sides (a star on one side moves
    // neither much), its level the median of the ring with the tilt taken
    // out; on a flat sky that is the ring's median. Without the tilt a
    // gradient steeper than a noise sigma per pixel (a nebula, a stack's
    // sky) reads as a lopsided star.
    std::array<float, kRingSize> ring;
    std::array<Offset, kRingSize> ring_used;
    std::size_t ring_count = 0;
    for (const Offset o : kRing) {
        const float v = samples.at(x + o.dx, y + o.dy);
        if (!is_finite(v)) continue;
        ring_used[ring_count] = o;
        ring[ring_count++] = v;
    }
    if (ring_count < kRingSize / 2) return rejected;
    const std::pair<float, float> tilt =
        ring_tilt(std::span(ring.data(), ring_count), std::span(ring_used.data(), ring_count));
    const float tilt_x = tilt.first, tilt_y = tilt.second;
    std::array<float, kRingSize> levelled;
    for (std::size_t i = 0; i < ring_count; ++i)
        levelled[i] =
            ring[i] - (tilt_x * static_cast<float>(ring_used[i].dx) + tilt_y * static_cast<float>(ring_used[i].dy));
    const float background = display::quantile(std::span<float>(levelled.data(), ring_count), 0.5);
    auto sky_at = [&](int dx, int dy) {
        return background + (tilt_x * static_cast<float>(dx) + tilt_y * static_cast<float>(dy));
    };

    const float peak = samples.at(x, y) - background;
    if (!is_finite(peak) || peak < 6.f * std::max(t.noise, 1e-8f)) return rejected;

    // The aperture's finite pixels. Their clipped weights (light more than
    // half a noise sigma above the background) give a robust first centre.
    std::array<Pixel, kApertureSize> pixels;
    std::size_t count = 0;
    const double noise = t.noise;
    double sw = 0, swx = 0, swy = 0;
    for (const Offset o : kAperture) {
        const float d = samples.at(x + o.dx, y + o.dy) - sky_at(o.dx, o.dy);
        if (!is_finite(d)) continue;
        pixels[count++] = {static_cast<double>(o.dx), static_cast<double>(o.dy), static_cast<double>(d)};
        const double w = std::max(std::max(static_cast<double>(d), 0.0) - 0.5 * noise, 0.0);
        sw += w;
        swx += w * o.dx;
        swy += w * o.dy;
    }
    if (!(sw > 0)) return rejected;
    double cx = swx / sw, cy = swy / sw;
    if (std::abs(cx) > kMaxCentroidOffset || std::abs(cy) > kMaxCentroidOffset) return rejected;

    // Adaptive moments. Plain moments of the clipped light are dominated by
    // the noise of the aperture's outer pixels (their positive half weighs
    // r^2), which inflates faint stars by tens of per cent. Instead the
    // unclipped light, whose noise averages out, is weighted by a Gaussian of
    // twice the covariance S of the current star estimate, and S is updated
    // until a Gaussian star of covariance S, sampled at the same pixels
    // inside the same aperture, shows the same weighted moments. Comparing
    // against that model removes what the aperture cuts off large stars and
    // what sampling does to small ones.
    Sym shape{1.5, 0.0, 1.5};
    bool converged = false;
    for (int iteration = 0; iteration < kMaxIterations && !converged; ++iteration) {
        const Sym si = shape.inverse();
        const Sym weight{kWeightScale * shape.xx, kWeightScale * shape.xy, kWeightScale * shape.yy};
        const Sym wi = weight.inverse();
        auto rho2_at = [&](double ux, double uy) { return si.xx * ux * ux + 2 * si.xy * ux * uy + si.yy * uy * uy; };
        // The model star is measured as the data are: above the median of
        // its own light on the ring, which a wide star still reaches.
        std::array<double, kRingSize> model_ring;
        for (std::size_t i = 0; i < ring_count; ++i)
            model_ring[i] = std::exp(-0.5 * rho2_at(ring_used[i].dx - cx, ring_used[i].dy - cy));
        const auto middle = model_ring.begin() + static_cast<std::ptrdiff_t>((ring_count - 1) / 2);
        std::nth_element(model_ring.begin(), middle, model_ring.begin() + static_cast<std::ptrdiff_t>(ring_count));
        const double model_background = *middle;
        Moments seen, model;
        for (std::size_t i = 0; i < count; ++i) {
            const double ux = pixels[i].dx - cx, uy = pixels[i].dy - cy;
            // Weight exp(-rho2 / 4) (covariance 2 S); the model star is
            // exp(-rho2 / 2), so model times weight is the weight cubed.
            const double w = std::exp(-0.25 * rho2_at(ux, uy));
            seen.add(pixels[i].value * w, ux, uy);
            model.add(w * (w * w - model_background), ux, uy);
        }
        const auto star = seen.deconvolved(wi);
        const auto expected = model.deconvolved(wi);
        if (!expected) return rejected;
        Sym next = weight;  // light spread wider than the weight can follow: widen it
        double ncx = cx, ncy = cy;
        if (star) {
            const Sym moved_shape{shape.xx + star->shape.xx - expected->shape.xx,
                                  shape.xy + star->shape.xy - expected->shape.xy,
                                  shape.yy + star->shape.yy - expected->shape.yy};
            if (moved_shape.positive()) next = moved_shape;
            ncx += star->centre_x - expected->centre_x;
            ncy += star->centre_y - expected->centre_y;
        }
        if (!std::isfinite(ncx) || !std::isfinite(ncy) || std::abs(ncx) > 2 * kMaxCentroidOffset ||
            std::abs(ncy) > 2 * kMaxCentroidOffset || !(next.trace() <= 4 * kMaxMajor))
            return rejected;
        const double moved = std::max(std::abs(ncx - cx), std::abs(ncy - cy));
        const double reshaped =
            std::max({std::abs(next.xx - shape.xx), std::abs(next.xy - shape.xy), std::abs(next.yy - shape.yy)});
        converged = moved < kCentreTolerance && reshaped < kShapeTolerance * next.trace();
        cx = ncx;
        cy = ncy;
        shape = next;
    }
    if (!converged) return rejected;
    if (std::abs(cx) > kMaxCentroidOffset || std::abs(cy) > kMaxCentroidOffset) return rejected;

    const double spread = std::sqrt((shape.xx - shape.yy) * (shape.xx - shape.yy) + 4 * shape.xy * shape.xy);
    const double major = (shape.trace() + spread) / 2;
    const double minor = (shape.trace() - spread) / 2;
    if (!(minor >= kMinMinor && major <= kMaxMajor)) return rejected;
    if (!(minor / major >= kMinAxisRatio)) return rejected;
    // The moments describe a Gaussian. Seeing-limited stars have wider
    // wings, which the weighted moments read as width, so the width at half
    // maximum comes from a profile fitted in the moments' shape.
    std::array<double, kApertureSize> rho2;
    {
        const Sym si = shape.inverse();
        for (std::size_t i = 0; i < count; ++i) {
            const double ux = pixels[i].dx - cx, uy = pixels[i].dy - cy;
            rho2[i] = si.xx * ux * ux + 2 * si.xy * ux * uy + si.yy * uy * uy;
        }
    }
    const auto half_width = fit_profile(std::span(pixels.data(), count), std::span(rho2.data(), count));
    if (!half_width) return rejected;
    const double fwhm = 2 * *half_width * std::sqrt((major + minor) / 2);
    if (!(fwhm >= kMinFwhm && fwhm <= kMaxFwhm)) return rejected;

    // Half-flux diameter from the growth curve of the unclipped light about
    // the centre. Each pixel's light is counted half below and half above
    // its own radius, and the half-flux radius is interpolated between
    // pixels: taking the first pixel's radius that reaches half the light
    // would overstate small stars, whose half-flux radius falls between a
    // handful of pixels.
    std::array<std::pair<double, double>, kApertureSize> growth;  // (radius, light)
    double total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        growth[i] = {std::hypot(pixels[i].dx - cx, pixels[i].dy - cy), pixels[i].value};
        total += pixels[i].value;
    }
    if (!(total > 0)) return rejected;
    std::sort(growth.begin(), growth.begin() + static_cast<std::ptrdiff_t>(count));
    const double half = 0.5 * total;
    double below = 0;  // light of the pixels before this one
    double radius = growth[count - 1].first;
    double previous_r = 0, previous_level = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [r, light] = growth[i];
        const double level = below + 0.5 * light;
        if (level >= half) {
            radius = i == 0 ? r : previous_r + (r - previous_r) * (half - previous_level) / (level - previous_level);
            break;
        }
        below += light;
        previous_r = r;
        previous_level = level;
    }

    Candidate star = rejected;
    star.kind = Kind::Star;
    star.fwhm = static_cast<float>(fwhm);
    star.hfd = static_cast<float>(2 * radius);
    star.eccentricity = static_cast<float>(eccentricity(std::span(pixels.data(), count), shape, cx, cy, noise));
    return star;
}

std::vector<Candidate> detect(const Samples& samples, std::uint32_t y, std::uint32_t x_begin, std::uint32_t x_end,
                              const Thresholds& t, const StarIndex& index, const CancelFlag& cancel) {
    // How far the levels move along this row: the sky map's offsets at the
    // cell centres, interpolated between them. A row whose offsets are all
    // zero uses the whole-image levels as they are. Between two centres the
    // offset never goes below the smaller of theirs, so only pixels above
    // the detection level at that offset need their own.
    const SkyMesh& sky = samples.sky;
    std::vector<float> at_centre;
    if (!sky.level.empty()) {
        const auto [j, wy] = bracket(sky.y_centre, static_cast<float>(y - samples.y0));
        const std::uint32_t j1 = std::min(j + 1, sky.rows - 1);
        at_centre.resize(sky.columns);
        bool any = false;
        for (std::uint32_t i = 0; i < sky.columns; ++i) {
            const float level =
                blend(sky.level[std::size_t{j} * sky.columns + i], sky.level[std::size_t{j1} * sky.columns + i], wy);
            at_centre[i] = sky_offset(level, t);
            any = any || at_centre[i] != 0.f;
        }
        if (!any) at_centre.clear();
    }
    // The centres at or left of the pixel (segment) and its lower bound.
    const std::uint32_t last = at_centre.empty() ? 0 : sky.columns - 1;
    std::uint32_t segment = 0;
    float least = at_centre.empty() ? 0.f : std::min(at_centre[0], at_centre[std::min(1u, last)]);

    std::vector<Candidate> out;
    const float* above = samples.row(y - 1);
    const float* here = samples.row(y);
    const float* below = samples.row(y + 1);
    for (std::uint32_t x = x_begin; x < x_end; ++x) {
        if (x % kCancelColumns == 0 && is_cancelled(cancel)) return out;
        const std::size_t i = x - samples.x0;
        const float bx = static_cast<float>(i);
        if (segment < last && sky.x_centre[segment + 1] <= bx) {
            while (segment < last && sky.x_centre[segment + 1] <= bx) ++segment;
            least = std::min(at_centre[segment], at_centre[std::min(segment + 1, last)]);
        }
        const float v = here[i];
        if (!(v > t.detection + least) || !is_finite(v)) continue;
        float offset = 0.f;
        if (!at_centre.empty()) {
            offset = at_centre[segment];
            if (segment < last && bx > sky.x_centre[segment]) {
                const float w = (bx - sky.x_centre[segment]) / (sky.x_centre[segment + 1] - sky.x_centre[segment]);
                offset += (at_centre[segment + 1] - at_centre[segment]) * w;
            }
            if (!(v > t.detection + offset)) continue;
        }
        const float neighbour = t.neighbour + offset;
        const float n[8] = {above[i - 1], above[i],     above[i + 1], here[i - 1],
                            here[i + 1],  below[i - 1], below[i],     below[i + 1]};
        bool highest = true;
        int bright = 0;
        for (float u : n) {
            highest = highest && u < v;  // a NaN neighbour disqualifies
            bright += u > neighbour ? 1 : 0;
        }
        if (!highest || bright < 3) continue;
        if (v >= t.saturation) {
            Candidate c;
            c.kind = Kind::Saturated;
            c.x = x;
            c.y = y;
            out.push_back(c);
            continue;
        }
        if (index.nearby(x, y)) continue;
        out.push_back(measure(samples, x, y, t));
    }
    return out;
}

}  // namespace sorvel::analysis::detection
