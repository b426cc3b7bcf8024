// Star fields with known truth for the analysis tests: stars of given
// shape placed on a grid (so each is isolated) at seeded sub-pixel offsets,
// sampled at pixel centres on a flat sky with Gaussian noise. Values are
// normalised like decoded integer data (sky ~0.05, full scale 1.0), so the display range is [0, 1] and 1.0 is the
// saturation level. Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "starfield.h"

namespace sorvel::test {

using GridStar = TruthStar;

struct StarGrid {
    std::uint32_t width = 1024;
    std::uint32_t height = 1024;
    std::uint32_t spacing = 32;  // grid step; stars sit at step/2 + k step
    double sky = 0.05;
    double noise = 0.0005;
    double fwhm = 3.0;
    double beta = 0;      // Moffat beta; 0: Gaussian
    double peak = 0.025;  // above the sky
    double jitter = 0.5;  // uniform offset of each centre, +-pixels
    std::uint64_t seed = 1;
};

inline constexpr double kFwhmPerSigma = 2.354820045;

inline std::vector<GridStar> grid_stars(const StarGrid& g) {
    GaussianSource rng(g.seed);
    std::vector<GridStar> stars;
    const double sigma = g.fwhm / kFwhmPerSigma;
    for (std::uint32_t y = g.spacing / 2; y + g.spacing / 2 <= g.height; y += g.spacing)
        for (std::uint32_t x = g.spacing / 2; x + g.spacing / 2 <= g.width; x += g.spacing) {
            GridStar s;
            s.x = x + (2 * rng.uniform() - 1) * g.jitter;
            s.y = y + (2 * rng.uniform() - 1) * g.jitter;
            s.peak = g.peak;
            s.sigma_major = s.sigma_minor = sigma;
            s.beta = g.beta;
            stars.push_back(s);
        }
    return stars;
}

// Sky plus stars plus noise (noise seed `seed`), optionally clipped at
// `saturation`; width * height values, row 0 first.
inline std::vector<float> render_stars(std::uint32_t width, std::uint32_t height, double sky, double noise,
                                       std::uint64_t seed, const std::vector<GridStar>& stars,
                                       std::optional<double> saturation = std::nullopt) {
    Backdrop backdrop;
    backdrop.level = sky;
    return render_truth(width, height, backdrop, noise, seed, stars, saturation);
}

}  // namespace sorvel::test
