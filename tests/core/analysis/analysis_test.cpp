// Star analysis against fields of known truth: sizes and counts of Gaussian
// stars, the scan's selection rules, the star cap, repeatability and
// cancellation.
#include "analysis/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "display.h"
#include "image.h"
#include "star_grid.h"
#include "starfield.h"

namespace sorvel::analysis {
namespace {

using test::GridStar;
using test::StarGrid;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float raster image of the samples (`channels` per pixel) with its
// display statistics, as the open pipeline leaves it.
std::unique_ptr<Image> raster_image(std::uint32_t w, std::uint32_t h, std::span<const float> samples,
                                    std::uint32_t channels = 1) {
    auto info = ImageInfo::create(w, h, channels, "FITS", "Float32");
    if (!info) ADD_FAILURE() << info.error().message();
    auto writer = RasterWriter::create(std::move(*info), ::testing::TempDir() + "sorvel-analysis");
    if (!writer) ADD_FAILURE() << writer.error().message();
    std::copy(samples.begin(), samples.end(), writer->pixels().begin());
    auto image = std::move(*writer).finish();
    if (!image) ADD_FAILURE() << image.error().message();
    (*image)->info().display = display::inspect(**image);
    return std::move(*image);
}

ImageAnalysis run(const Image& image) {
    CancelFlag flag;
    auto result = analyze(image, flag);
    if (!result) ADD_FAILURE() << result.error().message();
    return result ? *result : ImageAnalysis{};
}

// A frame of the given stars on the grid's sky and noise.
ImageAnalysis analyze_stars(const StarGrid& g, const std::vector<GridStar>& stars,
                            std::optional<double> saturation = 1.0) {
    const auto pixels = test::render_stars(g.width, g.height, g.sky, g.noise, g.seed + 100, stars, saturation);
    return run(*raster_image(g.width, g.height, pixels));
}

GridStar star_at(double x, double y, double fwhm, double peak) {
    GridStar s;
    s.x = x;
    s.y = y;
    s.peak = peak;
    s.sigma_major = s.sigma_minor = fwhm / test::kFwhmPerSigma;
    return s;
}

// Round stars of one profile (Gaussian, or Moffat of the given beta), FWHM
// and peak signal (a multiple of the grid's noise) on a 1024 x 1024 grid at
// random sub-pixel positions, on the grid's flat sky or a backdrop added to
// it. The median eccentricity of round stars must stay below 0.1 (noise
// alone makes each star look elongated; the analysis takes that share out).
struct Accuracy {
    double fwhm;
    double beta;  // 0: Gaussian
    double peak_over_noise;
    double fwhm_error, hfd_error;  // largest relative error of the medians
    double found;                  // smallest share of the stars accepted
};

ImageAnalysis check_accuracy(const Accuracy& c, const test::Backdrop& backdrop = {}, double noise = 0.0005) {
    SCOPED_TRACE(testing::Message() << "FWHM " << c.fwhm << ", beta " << c.beta << ", peak " << c.peak_over_noise
                                    << " sigma");
    StarGrid g;
    g.noise = noise;
    g.fwhm = c.fwhm;
    g.beta = c.beta;
    g.peak = c.peak_over_noise * g.noise;
    g.seed = static_cast<std::uint64_t>(c.fwhm * 10 + c.peak_over_noise + 7 * c.beta);
    const auto stars = test::grid_stars(g);
    test::Backdrop sky = backdrop;
    sky.level += g.sky;
    const auto pixels = test::render_truth(g.width, g.height, sky, g.noise, g.seed + 100, stars, 1.0);
    const ImageAnalysis a = run(*raster_image(g.width, g.height, pixels));
    EXPECT_TRUE(a.fwhm && a.hfd && a.eccentricity);
    if (!a.fwhm || !a.hfd || !a.eccentricity) return a;
    const double found = a.stars / static_cast<double>(stars.size());
    const double hfd = test::truth_hfd(c.fwhm, c.beta);
    std::printf(
        "[ accuracy ] FWHM %.1f beta %.1f at %4.0f sigma: %5.1f %% found, %u rejected, FWHM %+5.1f %%, "
        "HFD %+5.1f %%, eccentricity %.3f\n",
        c.fwhm, c.beta, c.peak_over_noise, 100 * found, a.rejected, 100 * (*a.fwhm / c.fwhm - 1),
        100 * (*a.hfd / hfd - 1), static_cast<double>(*a.eccentricity));
    EXPECT_GE(found, c.found);
    EXPECT_LE(a.stars, stars.size());
    EXPECT_FALSE(a.capped);
    EXPECT_NEAR(*a.fwhm / c.fwhm, 1.0, c.fwhm_error);
    EXPECT_NEAR(*a.hfd / hfd, 1.0, c.hfd_error);
    EXPECT_LT(*a.eccentricity, 0.1);
    return a;
}

TEST(AnalysisAccuracy, MeasuresGaussianAndMoffatStarsAtGoodSignal) {
    // From 50 sigma: FWHM within 3 % of the half-maximum width whatever the
    // wings, every star found. HFD within 3 % where the 8-pixel aperture
    // holds nearly all the light; wide Moffat stars spread up to a fifth of
    // it beyond (and onto the ring that gives the local background), and
    // the aperture's HFD reads small by up to that much.
    const Accuracy cases[] = {
        {2.0, 0, 50, 0.03, 0.03, 1.0},    {3.0, 0, 50, 0.03, 0.03, 1.0},   {4.0, 0, 50, 0.03, 0.03, 1.0},
        {6.0, 0, 50, 0.03, 0.03, 1.0},    {2.0, 0, 1000, 0.03, 0.03, 1.0}, {6.0, 0, 1000, 0.03, 0.03, 1.0},
        {2.0, 2.5, 50, 0.03, 0.03, 1.0},  {3.5, 2.5, 50, 0.03, 0.08, 1.0}, {6.0, 2.5, 50, 0.03, 0.25, 1.0},
        {2.0, 3.0, 200, 0.03, 0.03, 1.0}, {3.0, 3.0, 50, 0.03, 0.03, 1.0}, {5.0, 3.0, 200, 0.03, 0.12, 1.0},
        {3.5, 4.0, 50, 0.03, 0.03, 1.0},  {2.0, 4.5, 50, 0.03, 0.03, 1.0}, {4.0, 4.5, 1000, 0.03, 0.03, 1.0},
        {6.0, 4.5, 50, 0.03, 0.11, 1.0},
    };
    for (const auto& c : cases) check_accuracy(c);
}

TEST(AnalysisAccuracy, FaintStarsStayCloseToTheTruth) {
    // 20 sigma: FWHM within 5 %. 10 sigma, just above the 6-sigma detection
    // level: noise lets some 2-pixel stars fail the tests and widens the
    // small ones.
    const Accuracy cases[] = {
        {2.0, 0, 10, 0.07, 0.16, 0.75},   {3.0, 0, 10, 0.05, 0.07, 0.98},   {6.0, 0, 10, 0.05, 0.05, 0.98},
        {2.0, 0, 20, 0.05, 0.07, 0.98},   {3.0, 0, 20, 0.05, 0.05, 0.98},   {6.0, 0, 20, 0.05, 0.05, 0.98},
        {2.0, 2.5, 20, 0.05, 0.07, 0.98}, {4.0, 2.5, 20, 0.05, 0.12, 0.98}, {3.0, 4.5, 20, 0.05, 0.05, 0.98},
        {3.0, 3.0, 10, 0.07, 0.08, 0.95},
    };
    for (const auto& c : cases) check_accuracy(c);
}

TEST(AnalysisAccuracy, FindsStarsOnUnevenSkies) {
    // The thresholds follow the local sky: a gradient of ten noise sigmas
    // across the frame, a bright nebula and a low-noise stack with a strong
    // gradient must neither hide faint stars on the dark side nor turn noise
    // peaks into candidates on the bright side. Stars of 12 sigma, just
    // above the 10-sigma mark, must almost all be found.
    struct Case {
        const char* name;
        test::Backdrop sky;
        double noise;
        double beta;
    };
    test::Backdrop gradient;
    gradient.gradient_x = 10 * 0.0005;
    test::Backdrop diagonal;
    diagonal.gradient_x = -10 * 0.0005;
    diagonal.gradient_y = 10 * 0.0005;
    test::Backdrop nebula;
    nebula.nebulae = {{400, 500, 120, 200 * 0.0005}, {800, 300, 60, 60 * 0.0005}};
    test::Backdrop stack;  // a stack's noise is far below its sky's gradient
    stack.gradient_x = 0.0015;
    stack.gradient_y = -0.0008;
    stack.nebulae = {{600, 600, 200, 0.004}};
    const Case cases[] = {
        {"gradient of 10 sigma", gradient, 0.0005, 0},
        {"diagonal gradient", diagonal, 0.0005, 3.0},
        {"bright nebula", nebula, 0.0005, 0},
        {"low-noise stack", stack, 0.00002, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stars = test::grid_stars(StarGrid{});
        const ImageAnalysis a = check_accuracy({3.0, c.beta, 12, 0.05, 0.06, 0.95}, c.sky, c.noise);
        EXPECT_LE(a.rejected, stars.size() / 10) << "noise peaks taken for candidates";
    }
}

TEST(Analysis, EstimatesSkyBackgroundAndNoise) {
    StarGrid g;
    g.width = g.height = 512;
    g.spacing = 128;
    g.peak = 100 * g.noise;
    const ImageAnalysis a = analyze_stars(g, test::grid_stars(g));
    EXPECT_NEAR(a.noise / g.noise, 1.0, 0.02);
    EXPECT_NEAR(a.background, g.sky, 0.05 * g.noise);
}

TEST(AnalysisAccuracy, MeasuresElongatedStars) {
    // Eccentricity sqrt(1 - minor / major) of the covariance; at 50 sigma
    // the noise's share has to be taken out without eating real elongation.
    struct Case {
        double sigma_major, sigma_minor, angle, peak_over_noise;
        double eccentricity_error;
    };
    const Case cases[] = {{2.0, 1.0, 0.0, 400, 0.02}, {2.0, 1.0, std::numbers::pi / 2, 400, 0.02},
                          {2.0, 1.2, 0.5, 400, 0.02}, {1.6, 1.2, 2.3, 400, 0.02},
                          {3.0, 2.5, 1.0, 400, 0.02}, {1.5, 1.43, 0.7, 400, 0.03},
                          {1.5, 1.43, 0.7, 50, 0.05}, {2.0, 1.6, 0.2, 50, 0.03},
                          {1.0, 0.8, 2.0, 50, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma_major << " x " << c.sigma_minor << " at " << c.angle
                                        << ", " << c.peak_over_noise << " sigma");
        StarGrid g;
        g.width = g.height = 768;
        auto stars = test::grid_stars(g);
        for (auto& s : stars) {
            s.peak = c.peak_over_noise * g.noise;
            s.sigma_major = c.sigma_major;
            s.sigma_minor = c.sigma_minor;
            s.angle = c.angle;
        }
        const ImageAnalysis a = analyze_stars(g, stars);
        EXPECT_EQ(a.stars, stars.size());
        ASSERT_TRUE(a.fwhm && a.eccentricity);
        const double ratio = (c.sigma_minor * c.sigma_minor) / (c.sigma_major * c.sigma_major);
        EXPECT_NEAR(*a.eccentricity, std::sqrt(1 - ratio), c.eccentricity_error);
        const double mean_variance = (c.sigma_major * c.sigma_major + c.sigma_minor * c.sigma_minor) / 2;
        const double fwhm = test::kFwhmPerSigma * std::sqrt(mean_variance);
        EXPECT_NEAR(*a.fwhm / fwhm, 1.0, 0.03);
    }
}

TEST(Analysis, RejectsShapesOutsideTheLimits) {
    // Each limit from both sides: minor / major of the covariance at least
    // 0.05, FWHM from 1.3 to 9 pixels.
    struct Case {
        const char* name;
        double sigma_major, sigma_minor;
        bool accepted;
    };
    const Case cases[] = {
        {"streak: axis ratio 0.046", 2.8, 0.6, false}, {"axis ratio 0.056", 2.8, 0.66, true},
        {"too wide: FWHM 9.3", 3.95, 3.95, false},     {"FWHM 8.8", 3.75, 3.75, true},
        {"too sharp: FWHM 1.18", 0.5, 0.5, false},     {"FWHM 1.41", 0.6, 0.6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarGrid g;
        g.width = g.height = 256;
        g.spacing = 64;
        auto stars = test::grid_stars(g);
        for (auto& s : stars) {
            s.peak = 300 * g.noise;
            s.sigma_major = c.sigma_major;
            s.sigma_minor = c.sigma_minor;
            s.angle = 0.3;
        }
        // Noise along a streak's ridge makes more than one peak per star.
        const ImageAnalysis a = analyze_stars(g, stars);
        EXPECT_EQ(a.stars, c.accepted ? stars.size() : 0u);
        if (!c.accepted) {
            EXPECT_GE(a.rejected, stars.size());
        }
    }
}

TEST(Analysis, KeepsTheEarlierOfTwoCloseStars) {
    // A narrow and a wide star 10 pixels apart: the median FWHM tells which
    // one was kept; the other is dropped without counting as rejected.
    struct Case {
        const char* name;
        GridStar first, second;  // in scan order
    };
    const double peak = 200 * 0.0005;
    const Case cases[] = {
        {"upper wins", star_at(60.2, 50.3, 2.5, peak), star_at(60.1, 60.4, 3.5, peak)},
        {"upper wins even when wider", star_at(60.2, 50.3, 3.5, peak), star_at(60.1, 60.4, 2.5, peak)},
        {"left wins on the same row", star_at(50.0, 60.0, 2.5, peak), star_at(60.0, 60.0, 3.5, peak)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarGrid g;
        g.width = g.height = 128;
        const ImageAnalysis a = analyze_stars(g, {c.first, c.second});
        EXPECT_EQ(a.stars, 1u);
        EXPECT_EQ(a.rejected, 0u);
        ASSERT_TRUE(a.fwhm);
        const double first_fwhm = c.first.sigma_major * test::kFwhmPerSigma;
        EXPECT_NEAR(*a.fwhm, first_fwhm, 0.1 * first_fwhm) << "the first star in scan order is kept";
    }
}

TEST(Analysis, SaturatedStarsAreRejectedEvenNextToAnAcceptedStar) {
    // Centred on a pixel that alone reaches the top of the display range
    // (1.0): one next to an accepted star, one on its own.
    StarGrid g;
    g.width = g.height = 128;
    const ImageAnalysis a =
        analyze_stars(g, {star_at(60.3, 50.2, 2.5, 0.5), star_at(68, 60, 2.0, 0.96), star_at(40, 100, 2.0, 0.96)}, 1.0);
    EXPECT_EQ(a.stars, 1u);
    EXPECT_EQ(a.rejected, 2u);
}

TEST(Analysis, NeverExaminesTheNinePixelBorder) {
    struct Case {
        double x, y;
        bool found;
    };
    const std::uint32_t side = 100;
    const Case cases[] = {{9, 50, true},  {8, 50, false},  {50, 9, true},  {50, 8, false},
                          {90, 50, true}, {91, 50, false}, {50, 90, true}, {50, 91, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "star at " << c.x << ", " << c.y);
        StarGrid g;
        g.width = g.height = side;
        const ImageAnalysis a = analyze_stars(g, {star_at(c.x, c.y, 2.5, 0.2)});
        EXPECT_EQ(a.stars + a.rejected, c.found ? 1u : 0u);
    }
}

TEST(Analysis, RejectsStarsWhoseBackgroundRingIsMissing) {
    // The local background needs 32 finite pixels of the 64 on the ring 8
    // pixels out; NaN elsewhere in the aperture only weighs nothing.
    StarGrid g;
    g.width = g.height = 96;
    const auto pixels = test::render_stars(g.width, g.height, g.sky, g.noise, 3, {star_at(48.2, 47.9, 3.0, 0.2)});
    struct Case {
        int finite_ring_pixels;
        std::uint32_t stars, rejected;
    };
    for (const Case c : {Case{31, 0, 1}, Case{32, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.finite_ring_pixels << " finite ring pixels");
        auto holed = pixels;
        int kept = 0;
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx) {
                if (std::max(std::abs(dx), std::abs(dy)) != 8) continue;
                if (kept++ < c.finite_ring_pixels) continue;
                holed[std::size_t(48 + dy) * g.width + std::size_t(48 + dx)] = kNaN;
            }
        const ImageAnalysis a = run(*raster_image(g.width, g.height, holed));
        EXPECT_EQ(a.stars, c.stars);
        EXPECT_EQ(a.rejected, c.rejected);
    }
}

TEST(Analysis, SmallImagesHaveNoStars) {
    const std::uint32_t w = 18, h = 1000;
    test::GaussianSource rng(5);
    std::vector<float> pixels(std::size_t{w} * h);
    for (auto& v : pixels) v = static_cast<float>(0.1 + 0.001 * rng.next());
    const ImageAnalysis a = run(*raster_image(w, h, pixels));
    EXPECT_EQ(a.stars, 0u);
    EXPECT_EQ(a.rejected, 0u);
    EXPECT_FALSE(a.fwhm || a.hfd || a.eccentricity);
    EXPECT_FALSE(a.capped);
    EXPECT_NEAR(a.noise, 0.001, 0.0001);
    EXPECT_NEAR(a.background, 0.1, 0.0002);
    EXPECT_EQ(a.version, "moments-3");
}

TEST(Analysis, StopsAtTwentyThousandStars) {
    StarGrid g;
    g.width = 1800;
    g.height = 1800;
    g.spacing = 12;  // 22,500 stars, each just outside the others' 11 pixels
    g.fwhm = 2.5;
    g.peak = 200 * g.noise;
    const auto stars = test::grid_stars(g);
    ASSERT_GT(stars.size(), kMaxStars);
    const ImageAnalysis a = analyze_stars(g, stars);
    EXPECT_TRUE(a.capped);
    EXPECT_EQ(a.stars, kMaxStars);
    EXPECT_TRUE(a.fwhm.has_value());
}

TEST(Analysis, SameNumbersOnEveryRun) {
    // A crowded field with overlapping stars across many bands: the
    // acceptance order decides which of two close stars is kept, and must
    // not depend on how rows were spread over threads.
    test::StarfieldOptions o;
    o.width = 2100;
    o.height = 1300;
    o.seed = 77;
    o.stars = 6000;
    o.background = 1500;
    o.noise_sigma = 12;
    o.fwhm_px = 3.1;
    o.peak_min = 50;
    o.peak_max = 70000;
    o.saturation = 65535;
    const auto counts = test::starfield_u16(o);
    std::vector<float> pixels(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) pixels[i] = counts[i] / 65535.f;
    const auto image = raster_image(o.width, o.height, pixels);
    const ImageAnalysis first = run(*image);
    EXPECT_GT(first.stars, 1000u);
    EXPECT_GT(first.rejected, 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run(*image), first) << "run " << i + 2;
}

TEST(Analysis, ColourImagesAreMeasuredOnTheirLuminance) {
    // The same stars in three planes scaled by the luminance weights' sum:
    // a colour image and its grey twin give the same analysis.
    StarGrid g;
    g.width = g.height = 256;
    g.peak = 200 * g.noise;
    const auto grey = test::render_stars(g.width, g.height, g.sky, g.noise, 9, test::grid_stars(g));
    std::vector<float> rgb(grey.size() * 3);
    for (std::size_t i = 0; i < grey.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    const ImageAnalysis mono = run(*raster_image(g.width, g.height, grey));
    const ImageAnalysis colour = run(*raster_image(g.width, g.height, rgb, 3));
    EXPECT_EQ(colour, mono);
    EXPECT_EQ(mono.stars, test::grid_stars(g).size());
}

TEST(Analysis, CancelledBeforeTheStart) {
    StarGrid g;
    g.width = g.height = 128;
    const auto pixels = test::render_stars(g.width, g.height, g.sky, g.noise, 1, test::grid_stars(g));
    const auto image = raster_image(g.width, g.height, pixels);
    CancelFlag flag;
    flag.value = 1;
    auto result = analyze(*image, flag);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Cancelled");
}

}  // namespace
}  // namespace sorvel::analysis
