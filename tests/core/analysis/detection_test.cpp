// The pieces of detection: the isolation index, luminance buffers and the
// per-row peak search.
#include "analysis/detection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display.h"
#include "image.h"
#include "star_grid.h"

namespace sorvel::analysis::detection {
namespace {

TEST(StarIndex, FindsStarsWithinElevenPixelsOnBothAxes) {
    struct Case {
        const char* name;
        std::uint32_t x, y;
        bool nearby;
    };
    StarIndex index;
    index.add(100, 100);  // cell (6, 6)
    index.add(3, 2);      // cell (0, 0)
    const Case cases[] = {
        {"same pixel", 100, 100, true},
        {"11 right, 11 down", 111, 111, true},
        {"11 left, 11 up, in the cell before", 89, 89, true},
        {"12 right", 112, 100, false},
        {"12 up", 100, 88, false},
        {"near in x only", 105, 120, false},
        {"in the cell above", 111, 95, true},
        {"next to the origin cell", 14, 13, true},
        {"beyond the origin cell's reach", 15, 14, false},
        {"empty region", 500, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearby(index, c.x, c.y), c.nearby);
    }
    EXPECT_FALSE(nearby(StarIndex{}, 0, 0));
}

std::unique_ptr<Image> raster(std::uint32_t w, std::uint32_t h, std::uint32_t channels,
                              std::optional<std::string> bayer) {
    auto info = ImageInfo::create(w, h, channels, "FITS", "Float32");
    if (!info) ADD_FAILURE() << info.error().message();
    info->metadata.bayer = std::move(bayer);
    auto writer = RasterWriter::create(std::move(*info), ::testing::TempDir() + "sorvel-detection");
    if (!writer) ADD_FAILURE() << writer.error().message();
    test::GaussianSource rng(11);
    for (float& v : writer->pixels()) v = static_cast<float>(0.3 + 0.1 * rng.next());
    writer->pixels()[5] = std::numeric_limits<float>::quiet_NaN();
    auto image = std::move(*writer).finish();
    if (!image) ADD_FAILURE() << image.error().message();
    return std::move(*image);
}

TEST(Samples, HoldTheLuminanceOfThePixelReadOut) {
    // Buffers read float rasters directly and everything else through the
    // colour read-out; either way the bits must equal luminance().
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::optional<std::string> bayer;
    };
    const Case cases[] = {{"grey", 1, std::nullopt},
                          {"grey with alpha", 2, std::nullopt},
                          {"colour", 3, std::nullopt},
                          {"colour with alpha", 4, std::nullopt},
                          {"colour filter mosaic", 1, "GRBG"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = raster(37, 23, c.channels, c.bayer);
        CancelFlag flag;
        auto samples = Samples::load(*image, 2, 1, 33, 21, flag);
        ASSERT_TRUE(samples) << samples.error().message();
        for (std::uint32_t y = 1; y < 22; ++y)
            for (std::uint32_t x = 2; x < 35; ++x) {
                const float want = luminance(*image, x, y), got = samples->at(x, y);
                ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << x << ", " << y;
            }
    }
}

TEST(Samples, LoadingStopsWhenCancelled) {
    const auto image = raster(64, 64, 1, std::nullopt);
    CancelFlag flag;
    flag.value = 1;
    auto samples = Samples::load(*image, 0, 0, 64, 64, flag);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().message(), "Cancelled");
}

// A grey float image of the samples.
std::unique_ptr<Image> float_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& pixels) {
    auto info = ImageInfo::create(w, h, 1, "FITS", "Float32");
    if (!info) ADD_FAILURE() << info.error().message();
    auto writer = RasterWriter::create(std::move(*info), ::testing::TempDir() + "sorvel-detection");
    if (!writer) ADD_FAILURE() << writer.error().message();
    std::copy(pixels.begin(), pixels.end(), writer->pixels().begin());
    auto image = std::move(*writer).finish();
    if (!image) ADD_FAILURE() << image.error().message();
    return std::move(*image);
}

TEST(Detect, RowSearchStopsAtTheNextCancellationPoint) {
    // Stars at columns 500 and 1500 of one row: a set flag is first read at
    // column 1024, so only the first star is reported.
    const std::uint32_t w = 2048, h = 40;
    test::GridStar a, b;
    a.x = 500;
    b.x = 1500;
    a.y = b.y = 20;
    a.peak = b.peak = 0.2;
    a.sigma_major = a.sigma_minor = b.sigma_major = b.sigma_minor = 1.3;
    const auto pixels = test::render_stars(w, h, 0.05, 0.0005, 1, {a, b});
    const auto image = float_image(w, h, pixels);

    CancelFlag flag;
    auto samples = Samples::load(*image, 0, 0, w, h, flag);
    ASSERT_TRUE(samples);
    Thresholds t;
    t.noise = 0.0005f;
    t.detection = 0.05f + 6 * t.noise;
    t.neighbour = 0.05f + 2 * t.noise;
    t.saturation = 1.f;
    const StarIndex none;
    const auto all = detect(*samples, 20, 9, w - 9, t, none, flag);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, Kind::Star);
    EXPECT_EQ(all[0].x, 500u);
    EXPECT_EQ(all[1].x, 1500u);

    flag.value = 1;
    const auto cut = detect(*samples, 20, 9, w - 9, t, none, flag);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].x, 500u);

    // A star already accepted nearby hides the peak from the search.
    flag.value = 0;
    StarIndex accepted;
    accepted.add(1505, 25);
    const auto hidden = detect(*samples, 20, 9, w - 9, t, accepted, flag);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].x, 500u);
}

// Every candidate of the buffer's rows, as "x,y,kind" in scan order.
std::vector<std::string> candidates(const Samples& samples, const Thresholds& t) {
    std::vector<std::string> out;
    const CancelFlag flag;
    const StarIndex none;
    for (std::uint32_t y = samples.y0 + kReach; y + kReach < samples.y0 + samples.height; ++y)
        for (const Candidate& c :
             detect(samples, y, samples.x0 + kReach, samples.x0 + samples.width - kReach, t, none, flag))
            out.push_back(std::to_string(c.x) + "," + std::to_string(c.y) + "," +
                          std::to_string(static_cast<int>(c.kind)));
    return out;
}

TEST(Detect, ThresholdsFollowTheLocalSky) {
    // Faint stars (12 sigma) on a flat sky, on a gradient of 20 sigmas and
    // round a bright nebula. With the whole-image levels alone the bright
    // side turns noise into candidates and the dark side hides stars; with
    // the sky map the candidates are the stars, and on the flat sky exactly
    // those of the whole-image levels.
    struct Case {
        const char* name;
        test::Backdrop sky;
        bool flat;
    };
    const double noise = 0.0005, sky = 0.05;
    test::Backdrop gradient;
    gradient.gradient_x = 20 * noise;
    test::Backdrop nebula;
    nebula.nebulae = {{300, 250, 80, 100 * noise}};
    const Case cases[] = {{"flat", {}, true}, {"gradient", gradient, false}, {"nebula", nebula, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StarGrid g;
        g.width = g.height = 512;
        g.peak = 12 * noise;
        const auto stars = test::grid_stars(g);
        test::Backdrop backdrop = c.sky;
        backdrop.level = sky;
        const auto image =
            float_image(g.width, g.height, test::render_truth(g.width, g.height, backdrop, noise, 5, stars));
        CancelFlag flag;
        auto samples = Samples::load(*image, 0, 0, g.width, g.height, flag);
        ASSERT_TRUE(samples);
        Thresholds t;
        t.noise = static_cast<float>(noise);
        // The whole-image background: the median, about the middle of the gradient.
        t.detection = static_cast<float>(sky + backdrop.gradient_x / 2) + 6 * t.noise;
        t.neighbour = static_cast<float>(sky + backdrop.gradient_x / 2) + 2 * t.noise;
        t.saturation = 1.f;
        const auto local = candidates(*samples, t);
        Samples whole = *samples;
        whole.sky = {};
        const auto global = candidates(whole, t);
        std::size_t found = 0;
        for (const auto& s : local) found += s.back() == '1' ? 1 : 0;
        EXPECT_GE(found, stars.size() * 98 / 100);
        EXPECT_LE(local.size(), stars.size() * 11 / 10);
        if (c.flat)
            EXPECT_EQ(local, global);
        else
            EXPECT_GT(global.size(), local.size() + 50);
    }
}

}  // namespace
}  // namespace sorvel::analysis::detection
