// Thumbnails: the size and pyramid level chosen for a request, the refusal
// of bad sizes, real renders (stretch only for linear data, upright FITS,
// one tile at the chosen level), the serial service, the PNG file and the
// sorvel-thumbnailer program with its installed files.
#include "kit/png_thumbnail.h"
#include "kit/serial_queue.h"
#include "kit/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fits_writer.h"
#include "starfield.h"

namespace sorvel::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Used below as requested width, height and scale, all of which must be refused.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fresh, empty folder per test.
class Folder {
public:
    // The folder is named after the test suite and test, under the test temporary directory, and
    // is emptied first, so leftovers from an earlier run cannot show in names().
    Folder() {
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::path(::testing::TempDir()) /
                 ("sorvel-thumbnail-"s + t->test_suite_name() + "-" + t->name());
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~Folder() {
        // The error_code form of remove_all reports failure instead of throwing, so the destructor
        // does not throw.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path operator/(const std::string& name) const { return m_path / name; }
    const fs::path& path() const { return m_path; }
    // Sorted so that comparisons do not depend on the order the directory listing gives.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path m_path;
};

// The temporary stream is flushed and closed at the end of the statement.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A linear 16-bit star field: faint sky with noise, a few stars.
fs::path writeLinearFits(const fs::path& path, uint32_t width, uint32_t height) {
    test::StarfieldOptions o;
    o.width = width;
    o.height = height;
    o.stars = 12;
    o.background = 1000;
    o.noise_seed = 7;
    // 16-bit FITS samples are signed; bzero 32768 is the usual FITS offset that lets the file hold
    // the unsigned star-field values.
    test::write_fits(path, {.bitpix = 16, .width = width, .height = height, .bzero = 32768.0},
                     test::starfield_u16(o));
    return path;
}

// An already stretched 8-bit RGB TIFF: red rises along x, green along y,
// blue is fixed, so every pixel's bytes are known.
struct Rgb {
    uint8_t r, g, b;
};
Rgb tiffPixel(uint32_t x, uint32_t y) {
    // For the 40 x 30 images used here, the largest values are 40 + 5 x 39 = 235 and 60 + 6 x 29 =
    // 234, so no byte wraps.
    return {static_cast<uint8_t>(40 + 5 * x), static_cast<uint8_t>(60 + 6 * y), 150};
}
fs::path writeStretchedTiff(const fs::path& path, uint32_t width, uint32_t height) {
    // Once the file is open, TIFFClose runs on every exit, including the throws below.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds every row, written one scanline at a time in order.
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, height);
    std::vector<uint8_t> row(size_t{width} * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb p = tiffPixel(x, y);
            row[x * 3] = p.r;
            row[x * 3 + 1] = p.g;
            row[x * 3 + 2] = p.b;
        }
        // TIFFWriteScanline returns -1 on failure.
        if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0)
            throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

// Green byte of pixel (x, y) of a BGRA picture.
int green(const BgraImage& image, uint32_t x, uint32_t y) {
    // Pixels are stored row by row, 4 bytes each, with green at offset 1.
    return image.bgra[(size_t{y} * image.width + x) * 4 + 1];
}

int medianGreen(const BgraImage& image) {
    std::vector<int> g;
    for (size_t i = 1; i < image.bgra.size(); i += 4) g.push_back(image.bgra[i]);
    // A partial sort places at g.size() / 2 the element a full sort would put there; for an even
    // count this is the upper of the two middle values.
    std::nth_element(g.begin(), g.begin() + static_cast<long>(g.size() / 2), g.end());
    return g[g.size() / 2];
}

// The core's own message for opening `path`.
std::string coreOpenMessage(const fs::path& path) {
    // Opens the file with the core directly and returns its error text, or an empty string when
    // opening succeeds, so tests compare against the core's own wording.
    const Cancellation cancellation;
    try {
        const AstroImage image(path, ::testing::TempDir(), cancellation);
    } catch (const CoreError& e) {
        return e.what();
    }
    return "";
}

// Records what the renderer hands to its pipeline, then draws on the CPU.
class RecordingPipeline final : public ImagePipeline {
public:
    struct Call {
        uint32_t textureWidth, textureHeight, width, height;
        DisplayUniforms uniforms;
        std::array<float, 2> uvMax;
    };
    // Keeps a reference to the caller's vector, which must outlive the pipeline.
    explicit RecordingPipeline(std::vector<Call>& calls) : m_calls(calls) {}
    BgraImage draw(const FloatTexture& source, const DisplayUniforms& uniforms, uint32_t width,
                   uint32_t height, std::array<float, 2> uvMax) override {
        // Records the texture size and draw arguments before drawing, so tests can see which tile
        // and block the renderer chose.
        m_calls.push_back({source.width, source.height, width, height, uniforms, uvMax});
        // A fresh CPU pipeline does the drawing, so the renderer still gets a real picture.
        return CpuImagePipeline().draw(source, uniforms, width, height, uvMax);
    }

private:
    std::vector<Call>& m_calls;
};

// Turns any std::exception into its message; the marker string makes a missing throw show up as a
// failed comparison.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Each expected layout gives output width and height, pyramid level, and tile width and height.
// The output fits the box times the scale, is never enlarged, is cut to whole pixels and is kept
// at least 1: 6000 x 4000 into 2048 gives 4000 x 2048 / 6000 = 1365.3, so 1365. A level's tile is
// the image divided by 2 to the level, rounded up: 1000 / 8 = 125 and 500 / 8 = 62.5, so 63.
TEST(ThumbnailLayout, SizeLevelAndTileFollowTheRequest) {
    struct Case {
        const char* name;
        uint32_t imageWidth, imageHeight;
        double maximumWidth, maximumHeight, scale;
        ThumbnailLayout want;
    };
    // 1200 x 800 at 256 takes level 2 (300 x 200) because level 3 (150 x 100) would not cover 256
    // x 170. Yet the camera frame takes level 2 (1500 x 1000) over level 1 (3000 x 2000), and the
    // strip takes level 4 (1250) over level 3 (2500), though only the larger tiles cover the
    // output. Every tile listed is at most 2048 wide, and a 5000 box still yields 2048.
    const Case kCases[] = {
        {"camera frame at 2048", 6000, 4000, 2048, 2048, 1, {2048, 1365, 2, 1500, 1000}},
        {"capped at 2048", 6000, 4000, 5000, 5000, 1, {2048, 1365, 2, 1500, 1000}},
        {"small image is never enlarged", 300, 200, 2048, 2048, 1, {300, 200, 0, 300, 200}},
        // Reduced from a tile at least as large as the picture, not enlarged
        // from the next smaller one (150 x 100 would be blurred).
        {"sample frame at 256", 1200, 800, 256, 256, 1, {256, 170, 2, 300, 200}},
        {"thin strip keeps one row", 20000, 10, 2048, 2048, 1, {2048, 1, 4, 1250, 1}},
        {"portrait limited by height", 4000, 6000, 256, 256, 1, {170, 256, 4, 250, 375}},
        {"scale turns units into pixels", 1000, 1000, 100, 100, 2, {200, 200, 2, 250, 250}},
        {"exact halving is level 1", 4096, 4096, 2048, 2048, 1, {2048, 2048, 1, 2048, 2048}},
        {"fractional pixels are cut", 1000, 500, 100.5, 1000, 1, {100, 50, 3, 125, 63}},
        {"large sensor at 256", 9576, 6388, 256, 256, 1, {256, 170, 5, 300, 200}},
        {"narrow box limits width", 6000, 4000, 300, 2048, 1, {300, 200, 4, 375, 250}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            thumbnailLayout(c.imageWidth, c.imageHeight, c.maximumWidth, c.maximumHeight, c.scale),
            c.want);
    }
    // thumbnailExtent is the share of the tile the image fills at that level. 20000 / 16 = 1250
    // fills the tile width, and 10 / 16 = 0.625 of a one-row tile. 1001 / 2 = 500.5 of 501 is 1001
    // / 1002, computed in double before the cast to float.
    EXPECT_EQ(thumbnailExtent(6000, 4000, 2, 1500, 1000), (std::array<float, 2>{1.f, 1.f}));
    EXPECT_EQ(thumbnailExtent(20000, 10, 4, 1250, 1), (std::array<float, 2>{1.f, 0.625f}));
    EXPECT_EQ(thumbnailExtent(1001, 3, 1, 501, 2),
              (std::array<float, 2>{static_cast<float>(1001.0 / 1002.0), 0.75f}));
}

// Zero, negative, infinite and NaN values in width, height or scale are all refused, by the
// renderer and by thumbnailLayout alike.
TEST(ThumbnailRenderer, RefusesBadDimensionsBeforeOpening) {
    struct Case {
        const char* name;
        double width, height, scale;
    };
    const Case kCases[] = {
        {"zero width", 0, 256, 1},          {"zero height", 256, 0, 1},
        {"negative scale", 256, 256, -1},   {"zero scale", 256, 256, 0},
        {"infinite width", kInf, 256, 1},   {"NaN height", 256, kNaN, 1},
        {"infinite scale", 256, 256, kInf}, {"negative height", 256, -5, 1},
    };
    ThumbnailRenderer renderer;
    const Cancellation cancellation;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The file does not exist: only a check made before opening can
        // give this message.
        EXPECT_EQ(messageOf([&] {
                      renderer.render("/nonexistent/frame.fits", c.width, c.height, c.scale,
                                      cancellation);
                  }),
                  "Invalid thumbnail dimensions.");
        EXPECT_THROW(thumbnailLayout(100, 100, c.width, c.height, c.scale), CoreError);
    }
}

TEST(ThumbnailRenderer, StretchesLinearDataOnly) {
    Folder dir;
    const auto fits = writeLinearFits(dir / "linear.fits", 96, 64);
    const auto tiff = writeStretchedTiff(dir / "stretched.tif", 40, 30);
    ThumbnailRenderer renderer;
    const Cancellation cancellation;

    // The sky sits near 1000 / 65535 of full scale; the screen stretch puts
    // it near a quarter of the range, as the viewer shows it.
    const BgraImage linear = renderer.render(fits, 2048, 2048, 1, cancellation);
    // 96 x 64 fits the 2048 box, so the picture keeps the file's size.
    ASSERT_EQ(linear.width, 96u);
    ASSERT_EQ(linear.height, 64u);
    EXPECT_NEAR(medianGreen(linear), 64, 8);

    // Already stretched: drawn at its own size, every byte as stored.
    const BgraImage shown = renderer.render(tiff, 2048, 2048, 1, cancellation);
    ASSERT_EQ(shown.width, 40u);
    ASSERT_EQ(shown.height, 30u);
    // The TIFF's R, G, B bytes come back reversed into B, G, R order, with opaque alpha.
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            const Rgb want = tiffPixel(x, y);
            const uint8_t* got = shown.bgra.data() + (size_t{y} * 40 + x) * 4;
            ASSERT_EQ(got[0], want.b) << x << "," << y;
            ASSERT_EQ(got[1], want.g) << x << "," << y;
            ASSERT_EQ(got[2], want.r) << x << "," << y;
            ASSERT_EQ(got[3], 255) << x << "," << y;
        }
}

TEST(ThumbnailRenderer, FitsComesOutUpright) {
    // FITS stores the bottom row first: a marker in the last stored rows,
    // near the left edge, belongs at the top left of the picture.
    Folder dir;
    const uint32_t w = 64, h = 48;
    std::vector<uint16_t> samples(size_t{w} * h, 1000);
    // A small spread of 1000 to 1022 over the sky, so it is not one flat level.
    for (uint32_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(1000 + (i * 7919) % 23);
    // The marker covers stored rows h - 4 to h - 1 and columns 4 to 7, at 60000.
    for (uint32_t y = h - 4; y < h; ++y)
        for (uint32_t x = 4; x < 8; ++x) samples[size_t{y} * w + x] = 60000;
    test::write_fits(dir / "marker.fits", {.bitpix = 16, .width = w, .height = h, .bzero = 32768.0},
                     samples);

    ThumbnailRenderer renderer;
    const Cancellation cancellation;
    const BgraImage full = renderer.render(dir / "marker.fits", 2048, 2048, 1, cancellation);
    ASSERT_EQ(full.width, w);
    // Pixel (5, 1) lies in the marker after the flip; the bottom-left and top-right corners must
    // stay sky.
    EXPECT_GE(green(full, 5, 1), 250);
    EXPECT_LT(green(full, 5, h - 2), 200);
    EXPECT_LT(green(full, w - 6, 1), 200);

    // Reduced 4 x: the marker is one bright pixel, still top left.
    const BgraImage small = renderer.render(dir / "marker.fits", 16, 16, 1, cancellation);
    ASSERT_EQ(small.width, 16u);
    ASSERT_EQ(small.height, 12u);
    int brightest = -1;
    uint32_t at = 0;
    // Strict > keeps the first brightest pixel in row order.
    for (uint32_t i = 0; i < 16 * 12; ++i)
        if (green(small, i % 16, i / 16) > brightest) {
            brightest = green(small, i % 16, i / 16);
            at = i;
        }
    EXPECT_EQ(at % 16, 1u);
    EXPECT_EQ(at / 16, 0u);
}

TEST(ThumbnailRenderer, DrawsOneTileOfTheChosenLevel) {
    // 4100 x 2 at 2048: output 2048 x 1 (height at least 1), level 2, tile
    // 1025 x 1 of which the image covers all columns and half the row. In
    // colour, with a tinted sky, so that linked and unlinked stretch differ.
    Folder dir;
    const fs::path fits = dir / "strip.fits";
    test::ColourOptions colour;
    colour.field.width = 4100;
    colour.field.height = 2;
    colour.field.stars = 20;
    colour.field.background = 1000;
    colour.sky_tint = {1.0, 0.6, 0.3};
    test::write_fits(fits,
                     {.bitpix = 16, .width = 4100, .height = 2, .planes = 3, .bzero = 32768.0},
                     test::round_to_u16(test::colour_starfield(colour)));
    std::vector<RecordingPipeline::Call> calls;
    ThumbnailRenderer renderer(std::make_unique<RecordingPipeline>(calls));
    const Cancellation cancellation;
    const BgraImage picture = renderer.render(fits, 2048, 2048, 1, cancellation);
    EXPECT_EQ(picture.width, 2048u);
    EXPECT_EQ(picture.height, 1u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].textureWidth, 1025u);
    EXPECT_EQ(calls[0].textureHeight, 1u);
    EXPECT_EQ(calls[0].width, 2048u);
    EXPECT_EQ(calls[0].height, 1u);
    // uvMax is the share of the 1025 x 1 tile the image fills: 4100 / 4 = 1025 of it across, and 2
    // / 4 = 0.5 of a row down.
    EXPECT_EQ(calls[0].uvMax, (std::array<float, 2>{1.f, 0.5f}));
    // Exact is 0 because the 2048-pixel output differs from the 1025-texel tile.
    EXPECT_EQ(calls[0].uniforms.exact, 0u);

    // A linear image is drawn with its per-channel (unlinked) stretch.
    const AstroImage image(fits, ::testing::TempDir(), cancellation);
    const DisplayInfo& display = image.info().display;
    ASSERT_TRUE(display.likelyLinear);
    ASSERT_NE(display.unlinked.black, display.linked.black);
    EXPECT_EQ(calls[0].uniforms.stretch, 1u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(calls[0].uniforms.black[c], display.unlinked.black.at(c));
        EXPECT_EQ(calls[0].uniforms.mid[c], display.unlinked.mid.at(c));
        EXPECT_EQ(calls[0].uniforms.white[c], display.unlinked.white.at(c));
    }
}

TEST(ThumbnailRenderer, PassesOnCoreFailuresAndCancellation) {
    Folder dir;
    // Text with a .fits name, which the core cannot open.
    writeText(dir / "notes.fits", "not an image at all");
    ThumbnailRenderer renderer;
    const Cancellation cancellation;
    const std::string core = coreOpenMessage(dir / "notes.fits");
    // A non-empty message proves the core really fails on this file, so the comparison below is
    // not against an empty string.
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(messageOf([&] { renderer.render(dir / "notes.fits", 256, 256, 1, cancellation); }),
              core);

    const auto fits = writeLinearFits(dir / "frame.fits", 32, 32);
    Cancellation cancelled;
    // Cancelled before the call, so render must stop with Cancelled rather than return.
    cancelled.cancel();
    EXPECT_THROW(renderer.render(fits, 256, 256, 1, cancelled), Cancelled);
}

// What one service request delivered.
struct Delivery {
    // Holds the picture and error message passed to the completion, and the thread the completion
    // ran on.
    BgraImage image;
    std::string error;
    std::thread::id thread;
};

// Wraps the callback-based service.render in a future. The completion copies the shared promise,
// so the promise lives as long as the callback does. order and orderLock are optional but must be
// given together; they record file names in completion order.
std::future<Delivery> request(ThumbnailService& service, const fs::path& file, double size,
                              std::vector<std::string>* order = nullptr,
                              std::mutex* orderLock = nullptr) {
    auto promise = std::make_shared<std::promise<Delivery>>();
    service.render(file, size, size, 1, [=](BgraImage image, std::exception_ptr error) {
        Delivery d{std::move(image), {}, std::this_thread::get_id()};
        // Rethrows the error to read its message through messageOf; an empty error string means
        // success.
        if (error) d.error = messageOf([&] { std::rethrow_exception(error); });
        if (order != nullptr) {
            std::scoped_lock guard(*orderLock);
            order->push_back(file.filename());
        }
        promise->set_value(std::move(d));
    });
    return promise->get_future();
}

// 1200 x 800 at 300 gives 300 x 200, and the 40 x 30 TIFF is not enlarged. The missing file's
// error equals the core's own, and its picture is empty.
TEST(ThumbnailService, RunsRequestsInOrderWithTheirOwnResults) {
    Folder dir;
    const auto big = writeLinearFits(dir / "big.fits", 1200, 800);
    const auto tiff = writeStretchedTiff(dir / "small.tif", 40, 30);
    std::vector<std::string> order;
    std::mutex lock;
    ThumbnailService service("sorvel.test");
    auto first = request(service, big, 300, &order, &lock);
    auto second = request(service, tiff, 300, &order, &lock);
    auto failing = request(service, dir / "missing.fits", 300, &order, &lock);
    // Waits for all three before checking the order, which the completions wrote under the lock.
    const Delivery a = first.get(), b = second.get(), c = failing.get();
    EXPECT_EQ(order, (std::vector<std::string>{"big.fits", "small.tif", "missing.fits"}));
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.image.width, 300u);
    EXPECT_EQ(a.image.height, 200u);
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.image.width, 40u);
    EXPECT_EQ(b.image.height, 30u);
    EXPECT_EQ(c.error, coreOpenMessage(dir / "missing.fits"));
    EXPECT_TRUE(c.image.bgra.empty());
    // Completions run on the service's one worker.
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.thread, b.thread);
    EXPECT_EQ(b.thread, c.thread);
}

// The factory throws on its first call, and the service reports that to the first request. It
// calls the factory again for the second request, then keeps that renderer for the third, so
// attempts ends at 2.
TEST(ThumbnailService, RetriesRendererCreationAfterAFailure) {
    Folder dir;
    const auto tiff = writeStretchedTiff(dir / "small.tif", 40, 30);
    // Read on the test thread only after get(), which makes the worker's writes visible.
    int attempts = 0;  // touched on the worker only
    ThumbnailService service("sorvel.test", [&attempts]() -> std::unique_ptr<ThumbnailRenderer> {
        if (++attempts == 1)
            throw CoreError("An OpenGL 3.3 capable GPU is required to display images.");
        return std::make_unique<ThumbnailRenderer>();
    });
    const Delivery failed = request(service, tiff, 64).get();
    const Delivery retried = request(service, tiff, 64).get();
    const Delivery reused = request(service, tiff, 64).get();
    EXPECT_EQ(failed.error, "An OpenGL 3.3 capable GPU is required to display images.");
    EXPECT_EQ(retried.error, "");
    EXPECT_EQ(retried.image.width, 40u);
    EXPECT_EQ(reused.error, "");
    EXPECT_EQ(attempts, 2);
}

// 200 jobs posted from the test thread run in order on one thread, and job 199 posts a 201st that
// still runs before the destructor returns. The name is cut to 15 characters because Linux thread
// names hold at most 16 bytes with the terminator.
TEST(SerialQueue, RunsJobsInOrderOnOneNamedThreadAndDrainsWhenDestroyed) {
    std::vector<int> ran;
    std::string name;
    std::set<std::thread::id> threads;
    {
        SerialQueue queue("sorvel.thumbnails.extra");
        queue.post([&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
        });
        for (int i = 0; i < 200; ++i)
            queue.post([&, i] {
                ran.push_back(i);
                threads.insert(std::this_thread::get_id());
                // A job may post more; it still runs before the queue ends.
                if (i == 199) queue.post([&] { ran.push_back(200); });
            });
    }
    ASSERT_EQ(ran.size(), 201u);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(name, "sorvel.thumbnai");
}

// Space, # and % become %20, %23 and %25, the two UTF-8 bytes of ü become %C3%BC, and / stays;
// decoding gives the same path back.
TEST(FileUri, EncodesAndDecodesLocalPaths) {
    const fs::path odd = "/tmp/night 1/M31 #3 100%\xc3\xbc.fits";
    EXPECT_EQ(fileUri(odd), "file:///tmp/night%201/M31%20%233%20100%25%C3%BC.fits");
    EXPECT_EQ(pathFromFileUri(fileUri(odd)), odd);

    struct Case {
        const char* uri;
        std::optional<fs::path> want;
    };
    // Accepted: an empty or localhost host, a scheme in any case, and escapes in either letter
    // case, with %2F decoding to /. Refused: another host, another scheme, a bare path, a URI
    // without //, a cut or non-hex escape, and an escaped NUL byte.
    const Case kCases[] = {
        {"file:///a/b.fits", fs::path("/a/b.fits")},
        {"file://localhost/a/b.fits", fs::path("/a/b.fits")},
        {"FILE:///a%2Fb%2a", fs::path("/a/b*")},
        {"file://server/a.fits", std::nullopt},
        {"sftp:///a.fits", std::nullopt},
        {"/a.fits", std::nullopt},
        {"file:a.fits", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:///a%00b", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(pathFromFileUri(c.uri), c.want) << c.uri;
}

// Reads a PNG back: size, RGBA bytes, tEXt chunks.
struct Png {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    std::vector<uint8_t> rgba;
    std::map<std::string, std::string> texts;
};
Png readPng(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) throw std::runtime_error("cannot open " + path.string());
    // No error handlers are passed, so libpng reports errors by jumping back to the setjmp point
    // below, which frees both structures and throws.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Png out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("bad PNG " + path.string());
    }
    png_init_io(png, f.get());
    // PNG_TRANSFORM_IDENTITY reads the bytes as stored; rows are then copied at 4 bytes per pixel,
    // matching the 8-bit RGBA the tests check for.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.colourType = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (uint32_t y = 0; y < out.height; ++y)
        out.rgba.insert(out.rgba.end(), rows[y], rows[y] + size_t{out.width} * 4);
    png_textp text = nullptr;
    const int n = png_get_text(png, info, &text, nullptr);
    // tEXt chunks are stored by key; a repeated key keeps the last one read.
    for (int i = 0; i < n; ++i) out.texts[text[i].key] = text[i].text;
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// writePng turns B, G, R into R, G, B and keeps alpha, so 10, 20, 30, 255 becomes 30, 20, 10, 255.
TEST(WritePng, WritesRgbaWithTextsAndLeavesNothingOnFailure) {
    Folder dir;
    BgraImage image{2, 1, {10, 20, 30, 255, 1, 2, 3, 128}};
    writePng(image, dir / "two.png", {{"Thumb::URI", "file:///x.fits"}});
    const Png png = readPng(dir / "two.png");
    EXPECT_EQ(png.width, 2u);
    EXPECT_EQ(png.height, 1u);
    EXPECT_EQ(png.bitDepth, 8);
    EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(png.rgba, (std::vector<uint8_t>{30, 20, 10, 255, 3, 2, 1, 128}));
    EXPECT_EQ(png.texts.at("Thumb::URI"), "file:///x.fits");

    // Replacing an existing file goes through a rename: no temporary stays.
    writePng(image, dir / "two.png");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"two.png"});

    // A folder that does not exist fails with the common prefix, and an empty picture fails with
    // its own message; neither leaves a file behind.
    const std::string message = messageOf([&] { writePng(image, dir / "absent" / "x.png"); });
    EXPECT_EQ(message.rfind("Could not write the PNG file: ", 0), 0u) << message;
    EXPECT_EQ(messageOf([&] { writePng(BgraImage{}, dir / "empty.png"); }),
              "Could not write the PNG file: the picture is empty");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"two.png"});

    // Written in full but not renamable over a folder: the temporary goes.
    fs::create_directory(dir / "folder.png");
    const std::string renameMessage = messageOf([&] { writePng(image, dir / "folder.png"); });
    EXPECT_EQ(renameMessage.rfind("Could not write the PNG file: ", 0), 0u) << renameMessage;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder.png", "two.png"}));

    // A pipe (or device) would be replaced by the rename, not written into.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(messageOf([&] { writePng(image, dir / "pipe.png"); }),
              "Could not write the PNG file: the destination is not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.png"));
}

// Runs a command through the shell; returns its exit status, stderr in
// `error`.
int runProcess(const std::string& command, const Folder& dir, std::string* error = nullptr) {
    // The stderr file sits beside the test folder and is named after it, so it never appears in
    // the folder's own names().
    const fs::path err = dir.path().parent_path() / (dir.path().filename().string() + ".stderr");
    const int status = std::system((command + " 2>'" + err.string() + "'").c_str());
    if (error != nullptr) {
        std::ifstream in(err);
        std::stringstream s;
        s << in.rdbuf();
        *error = s.str();
    }
    fs::remove(err);
    // The shell's exit code, or -1 when the process did not exit normally, for example on a
    // signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The built program, under the build tree given by SORVEL_BINARY_DIR.
const fs::path kThumbnailer = fs::path(SORVEL_BINARY_DIR) / "thumbnailer" / "sorvel-thumbnailer";

// Wraps the path in single quotes for the shell; the paths used here contain none.
std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ThumbnailerProgram, WritesAThumbnailWithItsKeys) {
    ASSERT_TRUE(fs::exists(kThumbnailer)) << "build the sorvel-thumbnailer target";
    Folder dir;
    // The space and % in the name must be encoded in the URI, which the next check confirms for
    // the space.
    const auto tiff = writeStretchedTiff(dir / "night 1%.tif", 40, 30);
    const std::string uri = fileUri(tiff);
    ASSERT_EQ(uri.find(' '), std::string::npos);
    // -s 20 bounds the 40 x 30 TIFF to 20 x 15.
    EXPECT_EQ(runProcess(kThumbnailer.string() + " -s 20 " + shellQuoted(uri) + " " +
                             shellQuoted(dir / "out.png"),
                         dir),
              0);
    const Png png = readPng(dir / "out.png");
    EXPECT_EQ(png.width, 20u);
    EXPECT_EQ(png.height, 15u);
    EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    // Blue is the same everywhere in the source: the channels are not swapped.
    EXPECT_EQ(png.rgba[2], 150);
    EXPECT_EQ(png.rgba[3], 255);
    // The keys hold the source URI, its size in bytes and its modification time in whole seconds,
    // as stat reports it.
    EXPECT_EQ(png.texts.at("Thumb::URI"), uri);
    EXPECT_EQ(png.texts.at("Thumb::Size"), std::to_string(fs::file_size(tiff)));
    struct stat st {};
    ASSERT_EQ(::stat(tiff.c_str(), &st), 0);
    EXPECT_EQ(png.texts.at("Thumb::MTime"), std::to_string(st.st_mtime));

    // A plain path is keyed by its URI too.
    EXPECT_EQ(runProcess(kThumbnailer.string() + " -s 256 " + shellQuoted(tiff) + " " +
                             shellQuoted(dir / "plain.png"),
                         dir),
              0);
    EXPECT_EQ(readPng(dir / "plain.png").texts.at("Thumb::URI"), uri);
}

// Failures while opening or rendering exit with 1, and argument errors exit with 2. Each prints
// its message to stderr and leaves only the two input files in the folder.
TEST(ThumbnailerProgram, FailsWithTheCoreMessageAndNoFile) {
    ASSERT_TRUE(fs::exists(kThumbnailer)) << "build the sorvel-thumbnailer target";
    Folder dir;
    writeText(dir / "notes.fits", "not an image at all");
    const auto good = writeStretchedTiff(dir / "good.tif", 8, 8);
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string message;
    };
    const Case kCases[] = {
        {"undecodable file", "-s 128 " + shellQuoted(dir / "notes.fits"), 1,
         coreOpenMessage(dir / "notes.fits")},
        {"missing file", "-s 128 " + shellQuoted(dir / "gone.fits"), 1,
         coreOpenMessage(dir / "gone.fits")},
        {"zero size", "-s 0 " + shellQuoted(good), 1, "Invalid thumbnail dimensions."},
        {"remote URI", "-s 128 sftp://host/x.fits", 1, "Only local files can be previewed."},
        {"size not a number", "-s big " + shellQuoted(good), 2, "SIZE must be a number of pixels"},
        {"no size", shellQuoted(good), 2, "missing -s SIZE"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(runProcess(kThumbnailer.string() + " " + c.arguments + " " +
                                 shellQuoted(dir / "out.png"),
                             dir, &error),
                  c.status);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"good.tif", "notes.fits"}));
    }
}

TEST(ThumbnailerProgram, InstallsWithItsDesktopFiles) {
    ASSERT_TRUE(fs::exists(kThumbnailer)) << "build the sorvel-thumbnailer target";
    Folder dir;
    const fs::path prefix = dir / "prefix";
    // Installs only the thumbnailer component into a fresh prefix inside the test folder.
    ASSERT_EQ(
        runProcess("cmake --install '" SORVEL_BINARY_DIR "' --component thumbnailer --prefix " +
                       shellQuoted(prefix) + " >/dev/null",
                   dir),
        0);
    EXPECT_TRUE(fs::exists(prefix / "bin" / "sorvel-thumbnailer"));

    std::ifstream entry(prefix / "share" / "thumbnailers" / "sorvel.thumbnailer");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("[Thumbnailer Entry]\n"), std::string::npos);
    EXPECT_NE(text.str().find("\nTryExec=sorvel-thumbnailer\n"), std::string::npos);
    // %s, %i and %o stand for the size, the input and the output that the thumbnailing service
    // substitutes.
    EXPECT_NE(text.str().find("\nExec=sorvel-thumbnailer -s %s %i %o\n"), std::string::npos);
    // Each MIME type is looked for with its trailing ; as a list entry.
    for (const char* type :
         {"image/fits;", "image/x-fits;", "application/fits;", "image/tiff;", "image/x-xisf;"})
        EXPECT_NE(text.str().find(type), std::string::npos) << type;

    // Well-formed, and says what shared-mime-info needs to know.
    const fs::path xml = prefix / "share" / "mime" / "packages" / "sorvel-xisf.xml";
    ASSERT_TRUE(fs::exists(xml));
    // A python3 script parses the XML and asserts the type, the *.xisf glob, a string match at
    // offset 0 and a non-empty comment; any failure gives a non-zero exit, with its traceback in
    // error.
    const std::string check =
        "python3 -c \"import sys, xml.etree.ElementTree as E\n"
        "ns = '{http://www.freedesktop.org/standards/shared-mime-info}'\n"
        "t = E.parse(sys.argv[1]).getroot().find(ns + 'mime-type')\n"
        "assert t.get('type') == 'image/x-xisf'\n"
        "assert t.find(ns + 'glob').get('pattern') == '*.xisf'\n"
        "m = t.find(ns + 'magic/' + ns + 'match')\n"
        "assert (m.get('type'), m.get('value'), m.get('offset')) == ('string', 'XISF0100', '0')\n"
        "assert t.find(ns + 'comment').text\" " +
        shellQuoted(xml);
    std::string error;
    EXPECT_EQ(runProcess(check, dir, &error), 0) << error;
}

}  // namespace
}  // namespace sorvel::kit
