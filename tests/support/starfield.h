// Deterministic synthetic star fields for fixtures and benchmarks: a sky
// background with a gentle gradient, Gaussian stars and Gaussian noise, mono
// or as a colour-filter mosaic. Equal options give equal samples on every
// platform: all randomness comes from a seeded mt19937_64 through our own
// conversions (the standard distributions differ between libraries).
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace sorvel::test {

struct StarfieldOptions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t seed = 1;        // star positions and brightness
    std::uint64_t noise_seed = 0;  // 0: derived from `seed`
    std::uint32_t stars = 300;
    double background = 1000.0;  // sky level in sample units
    double gradient = 0.0;       // added from 0 at the left edge to this at the right
    double noise_sigma = 10.0;
    double fwhm_px = 3.0;  // Gaussian PSF
    // Star peaks above the sky: N(peak > p) ~ p^-power_law_index, from
    // peak_min, cut at peak_max. 0.8 is close to real fields away from the
    // galactic plane: many faint stars, a handful of bright ones.
    double peak_min = 200.0;
    double peak_max = 60000.0;
    double power_law_index = 0.8;
    std::optional<double> saturation{};  // samples are clipped to this level
    double offset_x = 0.0;               // whole-field shift (a dither between frames)
    double offset_y = 0.0;
};

// Samples in file row order (row 0 first), width * height of them.
std::vector<float> starfield(const StarfieldOptions& options);
// The same field rounded and clamped to 0..65535.
std::vector<std::uint16_t> starfield_u16(const StarfieldOptions& options);

// Rounds to the nearest integer and clamps to 0..65535 (NaN is not expected).
std::vector<std::uint16_t> round_to_u16(std::span<const float> values);

// A colour scene: each star gets a colour from a spread of stellar
// temperatures, and the sky its own per-channel level (`background` times
// `sky_tint`). Three planes R, G, B in file row order, plane after plane.
struct ColourOptions {
    StarfieldOptions field;
    std::array<double, 3> sky_tint = {1.0, 0.9, 0.75};
};
std::vector<float> colour_starfield(const ColourOptions& options);

// Three planes (R, G, B, each width * height in file row order) seen
// through a colour-filter mosaic: `pattern` is one of RGGB, BGGR, GRBG,
// GBRG and names the filters of file rows 0 and 1 at columns 0 and 1.
// Rounded and clamped to 0..65535.
std::vector<std::uint16_t> bayer_mosaic_u16(std::span<const float> planes, std::uint32_t width, std::uint32_t height,
                                            const std::string& pattern);

// bayer_mosaic_u16 of colour_starfield.
std::vector<std::uint16_t> bayer_starfield_u16(const ColourOptions& options, const std::string& pattern);

// Isolated stars of known shape for accuracy checks: each a Gaussian or a
// Moffat profile, elliptical, sampled at pixel centres (pixel centres are
// integer coordinates).
struct TruthStar {
    double x = 0, y = 0;  // centre
    double peak = 0;      // above the sky
    // Widths along the major and minor axes, as the sigma of the Gaussian
    // of the same FWHM (FWHM = 2.35482 sigma on each axis).
    double sigma_major = 1, sigma_minor = 1;
    double angle = 0;  // of the major axis, radians from +x
    double beta = 0;   // Moffat (1 + (r/alpha)^2)^-beta; 0: Gaussian
};

// The sky under the stars: a level, a plane and Gaussian clouds (nebulae).
struct Nebula {
    double x = 0, y = 0, sigma = 100, peak = 0;
};
struct Backdrop {
    double level = 0;
    double gradient_x = 0;  // added from 0 at column 0 to this at the last column
    double gradient_y = 0;  // likewise down the rows
    std::vector<Nebula> nebulae;
};

// Backdrop plus stars plus Gaussian noise of `noise` sigma (seeded by
// `seed`), optionally clipped at `saturation`; width * height values, row 0
// first.
std::vector<float> render_truth(std::uint32_t width, std::uint32_t height, const Backdrop& sky, double noise,
                                std::uint64_t seed, const std::vector<TruthStar>& stars,
                                std::optional<double> saturation = std::nullopt);

// Half-flux diameter of a round star of this FWHM and Moffat beta (0:
// Gaussian), over the whole plane.
double truth_hfd(double fwhm, double beta);

// Deterministic Gaussian deviates (Box-Muller over mt19937_64), exposed so
// other fixtures draw noise the same way.
class GaussianSource {
public:
    explicit GaussianSource(std::uint64_t seed) : engine_(seed) {}
    double next();     // mean 0, sigma 1
    double uniform();  // [0, 1), 53 random bits
    std::uint64_t bits() { return engine_(); }

private:
    std::mt19937_64 engine_;  // its output sequence is fixed by the standard
    double spare_ = 0.0;
    bool has_spare_ = false;
};

}  // namespace sorvel::test
