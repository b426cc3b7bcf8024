// What the canvas shows on screen agrees with the CPU evaluation of the same
// view (one 8-bit step), for a 60-megapixel frame and for corpus files, at
// fit, at 100 % and zoomed into a corner, stretched linked and unlinked; and
// pictures are upright (FITS rows bottom to top, TIFF orientation tags).
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "canvas_support.h"
#include "fits_writer.h"
#include "kit/canvas/preview_cache.h"
#include "starfield.h"

namespace sorvel::kit {
namespace {

namespace fs = std::filesystem;
using testing::CanvasWindow;

const fs::path kCorpus = SORVEL_CORPUS_DIR;

struct View {
    const char* name;
    std::optional<double> zoom;  // none: fit
    double centerX = 0.5, centerY = 0.5;
    bool linked = false;
};

// Shows each view and compares the grabbed framebuffer with the reference.
void checkViews(const std::string& label, const AstroImagePtr& image,
                const std::vector<View>& views, int width = 1024, int height = 680) {
    CanvasWindow w(width, height);
    const auto preview = std::make_shared<const ImagePreview>(*image);
    // The picture is stretched only when the image's display statistics call it likely linear, and
    // the same flag goes to the reference, so both sides are built under the same rule.
    const bool stretch = image->info().display.likelyLinear;
    for (const View& v : views) {
        SCOPED_TRACE(label + " " + v.name);
        ViewState state;
        // Only a view with a zoom clears fit and sets the centre; a fit view keeps the ViewState
        // as constructed, so its centre fields are ignored.
        if (v.zoom) {
            state.fit = false;
            state.zoom = *v.zoom;
            state.centerX = v.centerX;
            state.centerY = v.centerY;
        }
        state.linked = v.linked;
        ASSERT_TRUE(w.show(image, preview, state, stretch, v.linked));
        // The streamed message is evaluated only when the expectation fails, so front() is read
        // only when errors holds at least one entry.
        EXPECT_TRUE(w.errors.empty()) << w.errors.front();
        TileRenderer* r = w.canvas->renderer();
        const QImage screen = r->grabFramebuffer();
        // The geometry is optional; without it there is nothing to map image pixels onto, so this
        // view stops here.
        const auto& g = w.canvas->canvasState().geometry();
        ASSERT_TRUE(g);
        // The reference uses the same geometry, framebuffer size and device pixel ratio as the
        // screen, so both map image pixels to the same framebuffer pixels.
        const testing::Reference ref = testing::referenceView(
            *image, *g, screen.width(), screen.height(), r->devicePixelRatioF(), stretch, v.linked);
        const testing::Difference d = testing::compare(screen, ref);
        // Pictures are written only when screensDir yields a directory, and the reference only
        // when some pixel differs beyond the tolerance.
        if (auto dir = testing::screensDir()) {
            screen.save(QString::fromStdString((*dir / (label + "-" + v.name + ".png")).string()));
            if (d.beyond)
                ref.picture.save(
                    QString::fromStdString((*dir / (label + "-" + v.name + "-ref.png")).string()));
        }
        // At least a quarter of the framebuffer must be compared, so a view showing little image
        // cannot pass on too few pixels; at 1024 x 680 that is 174080 pixels.
        EXPECT_GT(d.compared, size_t(screen.width()) * screen.height() / 4);
        EXPECT_EQ(d.beyond, 0u) << "worst difference " << d.worst << " of " << d.compared;
    }
}

TEST(CanvasScreens, SixtyMegapixelFrame) {
    const fs::path file = testing::fixtureDir() / "night-60mp.fits";
    test::StarfieldOptions o;
    o.width = 9600;
    // 9600 x 6300 is 60480000 pixels.
    o.height = 6300;
    o.seed = 11;
    o.stars = 4000;
    o.background = 1200;
    o.gradient = 400;
    o.noise_sigma = 20;
    test::ImageSpec spec;
    spec.bitpix = 16;
    spec.width = o.width;
    spec.height = o.height;
    // With 16 bits per sample and bzero 32768 the unsigned samples are stored as signed values.
    spec.bzero = 32768;
    test::write_fits(file, spec, test::starfield_u16(o));
    const AstroImagePtr image = testing::openImage(file);
    fs::remove(file);  // the core keeps what it mapped
    checkViews("60mp", image,
               {{"fit", std::nullopt},
                {"actual", 1.0},
                {"corner", 2.0, 0.0, 0.0},
                {"bottom-right", 0.7, 1.0, 1.0}});
}

TEST(CanvasScreens, CorpusColourFitsLinkedAndUnlinked) {
    const AstroImagePtr image =
        testing::openImage(kCorpus / "fits/nebulosats_NGC3372-color-short.fits");
    checkViews("carina", image,
               {{"fit-unlinked", std::nullopt},
                {"fit-linked", std::nullopt, 0.5, 0.5, true},
                {"actual-linked", 1.0, 0.5, 0.5, true},
                {"corner-unlinked", 6.0, 1.0, 0.0}});
}

TEST(CanvasScreens, CorpusColourFilterFrameInColour) {
    const AstroImagePtr image = testing::openImage(
        kCorpus / "fits/zeseestar_Light_NGC7023_10.0s_IRCUT_20240730-224436.fit");
    // The colour filter frame must open with three channels.
    EXPECT_EQ(image->info().channels, 3u);
    checkViews("seestar-cfa", image,
               {{"fit-unlinked", std::nullopt},
                {"actual-linked", 1.0, 0.5, 0.5, true},
                {"corner", 2.5, 0.0, 1.0}});
}

TEST(CanvasScreens, CorpusXisf) {
    const AstroImagePtr image =
        testing::openImage(kCorpus / "xisf/xisfits_xisf-image-rgb-256x256-16bits.xisf");
    checkViews("xisf-rgb", image,
               {{"fit", std::nullopt}, {"actual", 1.0}, {"corner-linked", 6.0, 1.0, 1.0, true}});
}

// A 16-bit grey picture, dark with one bright 30 x 30 block at the start
// of the stored data.
std::vector<uint16_t> markedPicture(uint32_t width, uint32_t height) {
    // The whole picture is 8000, and the first 30 stored rows and columns are set to 60000.
    std::vector<uint16_t> v(size_t(width) * height, 8000);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 30; ++x) v[size_t(y) * width + x] = 60000;
    return v;
}

// The picture shown in `w` at image pixel (x, y).
QRgb screenPixel(CanvasWindow& w, const QImage& screen, double x, double y) {
    const ViewGeometry& g = *w.canvas->canvasState().geometry();
    const double dpr = w.canvas->renderer()->devicePixelRatioF();
    // A view coordinate is the image origin minus the scroll plus the pixel's centre times the
    // scale; for example origin 20, scroll 0, scale 2 and x 10 give 20 + 10.5 x 2 = 41, which is
    // then multiplied by the pixel ratio.
    const double vx = g.imageOrigin[0] - g.scroll[0] + (x + 0.5) * g.scale;
    const double vy = g.imageOrigin[1] - g.scroll[1] + (y + 0.5) * g.scale;
    return screen.pixel(int(vx * dpr), int(vy * dpr));
}

void expectMarkerAt(const std::string& label, const AstroImagePtr& image, double x, double y,
                    double darkX, double darkY) {
    // The fit view is first checked against the reference. A fresh window then shows the image
    // with no preview, a default state, no stretch and no linking, and that window is probed.
    checkViews(label, image, {{"fit", std::nullopt}}, 640, 480);
    CanvasWindow w(640, 480);
    ASSERT_TRUE(w.show(image, nullptr, {}, false, false));
    const QImage screen = w.canvas->renderer()->grabFramebuffer();
    // The marker must read brighter than 200 grey, and the probe point darker than 60.
    EXPECT_GT(qGray(screenPixel(w, screen, x, y)), 200) << label;
    EXPECT_LT(qGray(screenPixel(w, screen, darkX, darkY)), 60) << label;
}

TEST(CanvasScreens, FitsRowsBottomToTopAreShownUpright) {
    // FITS stores the bottom row first: the block is at the bottom left.
    const fs::path file = testing::fixtureDir() / "marker.fits";
    test::ImageSpec spec;
    spec.width = 300;
    spec.height = 200;
    spec.bzero = 32768;
    test::write_fits(file, spec, markedPicture(300, 200));
    // In a 200-row picture the stored first rows are the bottom ones, so (10, 190) must be bright
    // and the top left (10, 10) dark.
    expectMarkerAt("fits-upright", testing::openImage(file), 10, 190, 10, 10);
}

TEST(CanvasScreens, TiffOrientationTagIsApplied) {
    // Orientation 6: stored row 0 is the right column, stored column 0 the
    // top row, so the block lands at the top right of a 200 x 300 picture.
    const fs::path file = testing::fixtureDir() / "marker-orientation6.tif";
    // Stored as 300 x 200; the opened image must come out as 200 x 300.
    const uint32_t width = 300, height = 200;
    const std::vector<uint16_t> samples = markedPicture(width, height);
    {
        TIFF* tif = TIFFOpen(file.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
        // All 200 rows go in one strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        for (uint32_t y = 0; y < height; ++y)
            ASSERT_EQ(
                TIFFWriteScanline(tif, const_cast<uint16_t*>(&samples[size_t(y) * width]), y, 0),
                1);
        TIFFClose(tif);
    }
    const AstroImagePtr image = testing::openImage(file);
    EXPECT_EQ(image->info().width, 200u);
    EXPECT_EQ(image->info().height, 300u);
    // After the orientation is applied, the block must sit at the top right (190, 10), with the
    // top left (10, 10) dark.
    expectMarkerAt("tiff-orientation6", image, 190, 10, 10, 10);
}

}  // namespace
}  // namespace sorvel::kit
