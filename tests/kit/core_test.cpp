// The typed client: envelopes, record keys, optionals and defaults, and the
// ownership of what the core hands out. Double frees and leaks of replies
// are caught by the sanitizer build, which runs these same tests.
#include "core.h"

#include "ffi.h"
#include "fits_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;
using namespace sorvel::kit;
using nlohmann::json;

namespace {

// A reply allocated the way the core allocates its replies.
char* reply(const std::string& text) { return sorvel::ffi::copy_text(text); }

fs::path tempFolder(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("sorvel-kit-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void writeSmallFits(const fs::path& path) {
    sorvel::test::ImageSpec spec;
    spec.bitpix = -32;
    spec.width = 4;
    spec.height = 3;
    std::vector<float> v(12);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * static_cast<float>(i);
    v[5] = std::numeric_limits<float>::quiet_NaN();
    sorvel::test::write_fits(path, spec, v);
}

}  // namespace

TEST(KitEnvelope, DecodesValueErrorsAndNull) {
    EXPECT_EQ(Core::decode<int>(reply(R"({"ok":7,"error":null})")), 7);
    try {
        (void)Core::decode<int>(reply(R"({"error":"Outside image"})"));
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "Outside image");
    }
    EXPECT_THROW((void)Core::decode<int>(reply("{}")), json::out_of_range);
    EXPECT_THROW((void)Core::decode<int>(reply(R"({"ok":"seven"})")), json::type_error);
    EXPECT_THROW((void)Core::decode<int>(reply("not json")), json::parse_error);
    EXPECT_THROW((void)Core::decode<int>(reply("[1]")), json::type_error);
    try {
        (void)Core::decode<int>(nullptr);
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "The image operation returned no result.");
    }
}

TEST(KitRecords, KeyConversion) {
    const std::pair<const char*, const char*> cases[] = {
        {"centerX", "center_x"},          {"sampleType", "sample_type"},
        {"maxAgeSeconds", "max_age_seconds"}, {"zoom", "zoom"},
        {"imageOrigin", "image_origin"},
    };
    for (auto [camel, snake] : cases) {
        EXPECT_EQ(toSnakeCase(camel), snake);
        EXPECT_EQ(toCamelCase(snake), camel);
    }
}

TEST(KitRecords, EncodingLeavesOutAbsentOptionals) {
    ViewRequest r;
    r.image = {100, 50};
    r.viewport = {800, 600};
    r.action = "fit";
    json j = json::parse(Core::json(r));
    EXPECT_FALSE(j.contains("scroll"));
    EXPECT_FALSE(j.contains("anchor"));
    EXPECT_FALSE(j["state"].contains("stretch"));
    EXPECT_FALSE(j["state"].contains("analysis"));
    EXPECT_EQ(j["state"]["center_x"], 0.5);
    EXPECT_EQ(j["state"]["fit"], true);

    r.scroll = std::vector<double>{1, 2};
    r.state.stretch = false;
    j = json::parse(Core::json(r));
    EXPECT_EQ(j["scroll"], json::array({1.0, 2.0}));
    EXPECT_EQ(j["state"]["stretch"], false);

    EXPECT_EQ(json::parse(Core::json(CacheLimits::fromEntries(500))),
              json::parse(R"({"entries":500,"bytes":33554432,"max_age_seconds":15552000})"));
}

TEST(KitRecords, NonFiniteRequestIsNotSent) {
    ViewRequest r;
    r.image = {100, 50};
    r.viewport = {800, std::numeric_limits<double>::infinity()};
    EXPECT_THROW((void)Core::json(r), json::type_error);
    r.viewport = {800, 600};
    r.state.zoom = std::nan("");
    EXPECT_THROW((void)Core::geometry(r), json::type_error);
}

TEST(KitRecords, OptionalsAndRequiredFields) {
    // Optional keys missing or null read as absent; a missing required key
    // or a null in a required number fails.
    auto state = json::parse(R"({"fit":false,"zoom":2,"center_x":0.1,"center_y":0.2,"linked":true})")
                     .get<ViewState>();
    EXPECT_FALSE(state.stretch.has_value());
    EXPECT_FALSE(state.analysis.has_value());
    EXPECT_DOUBLE_EQ(state.zoom, 2.0);
    EXPECT_THROW(json::parse(R"({"fit":false,"zoom":2,"center_x":0.1,"center_y":0.2})").get<ViewState>(),
                 json::out_of_range);
    EXPECT_THROW(
        json::parse(R"({"fit":false,"zoom":null,"center_x":0.1,"center_y":0.2,"linked":true})").get<ViewState>(),
        json::type_error);

    auto entry = json::parse(R"({"path":"/a/b.fits","name":"b.fits","format":"FITS","bytes":5,"filter":"Ha"})")
                     .get<FileEntry>();
    EXPECT_FALSE(entry.error.has_value());
    EXPECT_EQ(entry.id(), "/a/b.fits");

    auto analysis = json::parse(R"({"version":"1","stars":0,"fwhm":null,"hfd":null,"eccentricity":null,
        "background":0.1,"noise":0.01,"capped":false,"rejected":3,"method":"m"})")
                        .get<ImageAnalysis>();
    EXPECT_FALSE(analysis.fwhm.has_value());
    EXPECT_EQ(analysis.rejected, 3u);
    EXPECT_THROW(json::parse(R"({"version":"1","stars":0,"background":null,"noise":0.01,
        "capped":false,"rejected":3,"method":"m"})").get<ImageAnalysis>(),
                 json::type_error);
    // A null inside a list of numbers (a NaN pixel) fails.
    EXPECT_THROW((void)Core::decode<std::vector<float>>(reply(R"({"ok":[0.5,null,1]})")),
                 json::type_error);
}

TEST(KitRecords, ViewGeometryThroughTheCore) {
    ViewRequest r;
    r.image = {4000, 3000};
    r.viewport = {800, 600};
    r.action = "fit";
    ViewGeometry g = Core::geometry(r);
    EXPECT_GT(g.scale, 0.15);  // fitted, with the canvas margin
    EXPECT_LE(g.scale, 0.2);
    ASSERT_EQ(g.imageOrigin.size(), 2u);
    ASSERT_EQ(g.scroll.size(), 2u);
    EXPECT_TRUE(g.state.fit);
    EXPECT_GE(g.level, 2u);
}

TEST(KitCore, CatalogAndStoreRoundTrip) {
    fs::path dir = tempFolder("catalog");
    fs::path image = dir / "ä b c.fits";  // spaces and non-ASCII cross as a path, not a URL
    writeSmallFits(image);
    FileCatalog cat = Core::catalog({dir});
    ASSERT_EQ(cat.files.size(), 1u);
    EXPECT_EQ(cat.files[0].name, "ä b c.fits");
    EXPECT_TRUE(cat.collection);
    EXPECT_FALSE(cat.files[0].error.has_value());

    fs::path store = dir / "store";
    EXPECT_FALSE(Core::cache<std::optional<ViewState>>(store, "get", image.string(), std::nullopt, 500));
    ViewState saved;
    saved.fit = false;
    saved.zoom = 3;
    saved.stretch = true;
    (void)Core::cache<std::optional<bool>>(store, "save", image.string(), saved, 500);
    auto back = Core::cache<std::optional<ViewState>>(store, "get", image.string(), std::nullopt, 500);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, saved);
    EXPECT_EQ(Core::cache<std::vector<ViewState>>(store, "history", image.string(), std::nullopt, 500).size(), 1u);
    auto stats = Core::cache<std::optional<CacheStats>>(store, "stats", std::nullopt, std::nullopt, 500);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->views, 1u);
    try {
        (void)Core::cache<std::optional<bool>>(store, "get", image.string(), std::nullopt, 5);
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "Invalid cache limits");
    }
    fs::remove_all(dir);
}

TEST(KitCore, AstroImageOpensReadsAndFails) {
    fs::path dir = tempFolder("image");
    fs::path file = dir / "frame one.fits";
    writeSmallFits(file);
    Cancellation cancel;
    AstroImage a(file, dir, cancel), b(file, dir, cancel);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.id().size(), 36u);
    EXPECT_EQ(a.sourceUrl(), file);
    EXPECT_EQ(a.info().width, 4u);
    EXPECT_EQ(a.info().height, 3u);
    EXPECT_EQ(a.info().display.unlinked.black.size(), 3u);
    EXPECT_FALSE(a.info().iccProfile.has_value());
    auto px = a.pixel(1, 0);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_THROW((void)a.pixel(9, 9), CoreError);
    // The NaN sample comes back as null, which a list of numbers refuses.
    bool sawNaN = false;
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            try {
                (void)a.pixel(x, y);
            } catch (const json::type_error&) {
                sawNaN = true;
            }
        }
    EXPECT_TRUE(sawNaN);

    fs::path bad = dir / "bad.fits";
    { std::FILE* f = std::fopen(bad.c_str(), "wb"); std::fputs("SIMPLE  = nonsense", f); std::fclose(f); }
    EXPECT_THROW(AstroImage(bad, dir, cancel), CoreError);
    try {
        AstroImage missing(dir / "missing.fits", dir, cancel);
        FAIL() << "opened a missing file";
    } catch (const CoreError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    fs::remove_all(dir);
}

TEST(KitCore, CancellationIsStickyAndReachesTheCore) {
    Cancellation c;
    EXPECT_FALSE(c.isCancelled());
    EXPECT_NO_THROW(c.check());
    c.cancel();
    c.cancel();
    EXPECT_TRUE(c.isCancelled());
    EXPECT_THROW(c.check(), Cancelled);

    fs::path dir = tempFolder("cancel");
    fs::path file = dir / "f.fits";
    writeSmallFits(file);
    try {
        AstroImage image(file, dir, c);
        FAIL() << "opened with a cancelled token";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    fs::remove_all(dir);
}
