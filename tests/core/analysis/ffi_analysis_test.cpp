// sorvel_analyze as the kit calls it: argument checks, the reply, answers
// from the store by content, and cancellation that stores nothing.
#include <gtest/gtest.h>
#include <sorvel/sorvel.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fits_writer.h"
#include "reply_text.h"
#include "scratch_dir.h"
#include "star_grid.h"
#include "starfield.h"

namespace sorvel {
namespace {

using test::ScratchDir;
using test::take;

namespace fs = std::filesystem;
using nlohmann::json;

// A 16-bit FITS frame of grid stars (seeded), as a camera would write it.
fs::path write_frame(const fs::path& path, std::uint32_t side, std::uint64_t seed) {
    // Renders the grid on its default sky with peak 0.2 and noise 0.0005, using `seed` for both
    // the star offsets and the noise, then scales each normalised value by 65535 into camera
    // counts. BITPIX 16 with BZERO 32768 is the FITS convention for unsigned 16-bit data, so the
    // counts are rounded into that range before writing.
    test::StarGrid g;
    g.width = g.height = side;
    g.seed = seed;
    g.noise = 0.0005;
    g.peak = 0.2;
    const auto values = test::render_stars(side, side, g.sky, g.noise, seed, test::grid_stars(g));
    std::vector<float> counts(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) counts[i] = values[i] * 65535.f;
    test::ImageSpec spec;
    spec.bitpix = 16;
    spec.bzero = 32768.0;
    spec.width = side;
    spec.height = side;
    test::write_fits(path, spec, test::round_to_u16(counts));
    return path;
}

// Opens the frame with its own cancellation flag, which as a member initialiser exists before the
// constructor body runs, so sorvel_open can use it. A failed open is recorded without stopping the
// test and leaves image null, which the tests check with ASSERT_NE. The destructor frees both
// handles.
struct Handles {
    SorvelCancel* flag = sorvel_cancel_new();
    SorvelImage* image = nullptr;
    Handles(const std::string& path, const std::string& scratch) {
        SorvelOpenResult r = sorvel_open(path.c_str(), scratch.c_str(), flag);
        EXPECT_EQ(r.error, nullptr) << r.error;
        take(r.error);
        image = r.image;
    }
    ~Handles() {
        sorvel_image_free(image);
        sorvel_cancel_free(flag);
    }
};

// The counts held by the store at `store`, read through the same cache export the application
// calls.
json stats(const std::string& store) {
    const json request = {{"root", store}, {"op", "stats"}};
    return json::parse(take(sorvel_cache(request.dump().c_str())));
}

// The cases walk the checks in order: each passes every earlier check, so its message shows which
// check comes next. The bad path is 'a' followed by a lone lead byte 0xC3, so the text ends inside
// a character at byte 1. Entries 15 and 100001 lie just outside the range the cache accepts.
TEST(FfiAnalyze, ChecksArgumentsInOrder) {
    ScratchDir dirs;
    const auto path = write_frame(dirs.path() / "frame.fits", 64, 1);
    Handles h(path.string(), dirs.scratch());
    ASSERT_NE(h.image, nullptr);
    const char bad_utf8[] = {'a', static_cast<char>(0xC3), 0};
    const std::string store = dirs.out("store");
    struct Case {
        const char* name;
        const SorvelImage* image;
        const char* root;
        std::uint32_t entries;
        const SorvelCancel* flag;
        const char* error;
    };
    const Case cases[] = {
        {"null image wins over null flag", nullptr, nullptr, 2048, nullptr, "No image"},
        {"null flag wins over null path", h.image, nullptr, 2048, nullptr, "Missing cancellation token"},
        {"null path", h.image, nullptr, 2048, h.flag, "Missing string argument"},
        {"bad path", h.image, bad_utf8, 2048, h.flag,
         "Invalid UTF-8 string: The text ends inside a character at byte 1"},
        {"too few entries", h.image, store.c_str(), 15, h.flag, "Invalid cache limits"},
        {"too many entries", h.image, store.c_str(), 100'001, h.flag, "Invalid cache limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal is a reply object whose only member is "error".
        const json reply = json::parse(take(sorvel_analyze(c.image, c.root, c.entries, c.flag)));
        EXPECT_EQ(reply, json({{"error", c.error}}));
    }
}

TEST(FfiAnalyze, SecondRequestForTheSameContentComesFromTheStore) {
    ScratchDir dirs;
    const auto first = write_frame(dirs.path() / "a.fits", 256, 2);
    // The same bytes under another name share the analysis; other content
    // does not.
    fs::copy_file(first, dirs.path() / "copy.fits");
    const auto other = write_frame(dirs.path() / "b.fits", 256, 3);

    // Each call opens the file afresh, so a cached answer can only come from the store, which here
    // holds at most 16 entries, the smallest count allowed.
    auto analyze = [&](const fs::path& path) {
        Handles h(path.string(), dirs.scratch());
        const std::string text = take(sorvel_analyze(h.image, dirs.out("store").c_str(), 16, h.flag));
        return std::make_pair(text, json::parse(text));
    };
    const auto [text, fresh] = analyze(first);
    ASSERT_TRUE(fresh.contains("ok")) << text;
    EXPECT_EQ(fresh["ok"]["cached"], false);
    const json& result = fresh["ok"]["result"];
    EXPECT_EQ(result["stars"], 64);  // the 8 x 8 grid
    EXPECT_EQ(result["version"], "moments-3");
    EXPECT_EQ(result["method"],
              "Background-subtracted aperture moments; median of isolated, unsaturated stars. FWHM and HFD "
              "in original image pixels.");
    // The grid renders stars with its default FWHM of 3.0 pixels.
    EXPECT_NEAR(result["fwhm"].get<double>(), 3.0, 0.1);
    // Keys in ascending order, compact.
    EXPECT_EQ(text.rfind(R"({"ok":{"cached":false,"result":{"background":)", 0), 0u) << text;

    const auto again = analyze(first).second;
    EXPECT_EQ(again["ok"]["cached"], true);
    EXPECT_EQ(again["ok"]["result"], result);
    EXPECT_EQ(analyze(dirs.path() / "copy.fits").second["ok"]["cached"], true);
    EXPECT_EQ(analyze(other).second["ok"]["cached"], false);
    // a.fits and copy.fits share one analysis; b.fits adds the second.
    EXPECT_EQ(stats(dirs.out("store"))["ok"]["analyses"], 2);
}

TEST(FfiAnalyze, CancelledDuringTheScanStoresNothing) {
    ScratchDir dirs;
    // A 2048-pixel frame holds 64 x 64 stars, so the scan usually runs long enough for the flag to
    // land part-way through.
    const auto path = write_frame(dirs.path() / "big.fits", 2048, 4);
    Handles h(path.string(), dirs.scratch());
    ASSERT_NE(h.image, nullptr);

    std::atomic<bool> finished = false;
    std::string reply;
    std::thread worker([&] {
        reply = take(sorvel_analyze(h.image, dirs.out("store").c_str(), 2048, h.flag));
        finished = true;
    });
    // The flag is set at once while the worker runs; if the worker had already finished by then,
    // its reply is a real result, so the test is skipped rather than failed.
    sorvel_cancel(h.flag);
    const bool too_late = finished;
    worker.join();
    if (too_late) GTEST_SKIP() << "the analysis finished before the flag was set";
    EXPECT_EQ(json::parse(reply), json({{"error", "Cancelled"}}));
    // Nothing from the cancelled run reached the store.
    EXPECT_EQ(stats(dirs.out("store"))["ok"]["analyses"], 0);

    // A cancelled flag stays cancelled.
    EXPECT_EQ(json::parse(take(sorvel_analyze(h.image, dirs.out("store").c_str(), 2048, h.flag))),
              json({{"error", "Cancelled"}}));
}

}  // namespace
}  // namespace sorvel
