// sorvel-bench-analysis-frames OUTDIR: writes star fields of known truth for
// the star analysis benchmark (bench/analysis_bench.sh) and prints one line
// per frame: path, true FWHM, true HFD, stars drawn, and the file of their
// positions ("x y" per line, 0-based pixel centres) for matching.
// Stars sit on a jittered grid (40 or 64 pixels) (each isolated) at random sub-pixel
// positions, with peaks from 10 to 2,000 noise sigmas (log-uniform), on a
// flat sky, a gradient, a nebula, or a low-noise stack's sky. Frames already
// present are kept. Deterministic: the same bytes on every run.
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fits_writer.h"
#include "starfield.h"

namespace {

using sorvel::test::Backdrop;
using sorvel::test::TruthStar;

struct Frame {
    const char* name;
    std::uint32_t width, height;
    double fwhm, beta;           // beta 0: Gaussian
    double sky, noise;           // in sample units
    Backdrop backdrop;           // added to the sky
    bool integer;                // 16-bit counts, else 32-bit float (as a stack)
    std::uint32_t spacing = 40;  // of the star grid
};

constexpr double kFwhmPerSigma = 2.354820045;

std::vector<TruthStar> stars_of(const Frame& f, std::uint64_t seed) {
    sorvel::test::GaussianSource rng(seed);
    std::vector<TruthStar> stars;
    const double sigma = f.fwhm / kFwhmPerSigma;
    for (std::uint32_t y = f.spacing / 2; y + f.spacing / 2 <= f.height; y += f.spacing)
        for (std::uint32_t x = f.spacing / 2; x + f.spacing / 2 <= f.width; x += f.spacing) {
            TruthStar s;
            s.x = x + (2 * rng.uniform() - 1) * 5;
            s.y = y + (2 * rng.uniform() - 1) * 5;
            s.peak = f.noise * 10 * std::pow(200.0, rng.uniform());
            s.sigma_major = s.sigma_minor = sigma;
            s.beta = f.beta;
            stars.push_back(s);
        }
    return stars;
}

void write(const std::filesystem::path& dir, const Frame& f, std::uint64_t seed) {
    const auto path = dir / (std::string(f.name) + ".fits");
    const auto positions = dir / (std::string(f.name) + ".xy");
    const auto stars = stars_of(f, seed);
    if (!std::filesystem::exists(path) || !std::filesystem::exists(positions)) {
        Backdrop sky = f.backdrop;
        sky.level += f.sky;
        const auto pixels = sorvel::test::render_truth(f.width, f.height, sky, f.noise, seed + 1, stars,
                                                       f.integer ? std::optional(65535.0) : std::nullopt);
        sorvel::test::ImageSpec spec;
        spec.width = f.width;
        spec.height = f.height;
        const auto temporary = path.string() + ".part";
        std::filesystem::remove(temporary);
        if (f.integer) {
            spec.bitpix = 16;
            spec.bzero = 32768.0;
            spec.bscale = 1.0;
            sorvel::test::write_fits(temporary, spec, sorvel::test::round_to_u16(pixels));
        } else {
            spec.bitpix = -32;
            sorvel::test::write_fits(temporary, spec, pixels);
        }
        std::filesystem::rename(temporary, path);
        std::ofstream out(positions);
        for (const auto& s : stars) out << s.x << ' ' << s.y << '\n';
    }
    std::printf("%s %.4f %.4f %zu %s\n", path.c_str(), f.fwhm, sorvel::test::truth_hfd(f.fwhm, f.beta), stars.size(),
                positions.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvel-bench-analysis-frames OUTDIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // 12 megapixels float in [0, 1] like a calibrated stack; 61 megapixels
    // 16-bit like a camera frame. Gradients and the nebula in noise sigmas.
    const double n = 0.0005, stack_noise = 0.00005;
    Backdrop gradient;
    gradient.gradient_x = 10 * n;
    Backdrop nebula;
    nebula.nebulae = {{1500, 1400, 500, 300 * n}, {3000, 900, 150, 100 * n}};
    Backdrop stack;
    stack.gradient_x = 0.03;
    stack.gradient_y = -0.01;
    stack.nebulae = {{2600, 1800, 700, 0.02}};
    Backdrop camera;
    camera.gradient_x = 10 * 14.0;
    const Frame frames[] = {
        {"flat_gauss_12mp", 4000, 3000, 3.0, 0, 0.05, n, {}, false},
        {"gradient_12mp", 4000, 3000, 3.0, 0, 0.05, n, gradient, false},
        {"nebula_12mp", 4000, 3000, 3.0, 0, 0.05, n, nebula, false},
        {"stack_12mp", 4000, 3000, 3.0, 3.0, 0.05, stack_noise, stack, false},
        // Fewer stars than the 20,000 the analysis stops at.
        {"moffat_beta4_61mp", 9576, 6388, 3.5, 4.0, 1100, 14.0, {}, true, 64},
        {"moffat_beta2.5_gradient_61mp", 9576, 6388, 4.0, 2.5, 1100, 14.0, camera, true, 64},
    };
    try {
        std::filesystem::create_directories(dir);
        std::uint64_t seed = 0x5ea7;
        for (const Frame& f : frames) write(dir, f, seed++);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvel-bench-analysis-frames: %s\n", e.what());
        return 1;
    }
    return 0;
}
