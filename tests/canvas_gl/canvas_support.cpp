/*
 * Test helpers for the canvas GL tests. They pump the Qt event loop until a condition holds and
 * host one canvas view in a shown window that counts its ready and sharp reports and errors. A CPU
 * evaluation of a view's geometry gathers the level's 256-pixel tiles into one raster. It samples
 * that raster nearest or bilinear as the GPU would, maps it through the display transfer to 8-bit
 * RGB, and marks the device pixels that are fit to compare. The comparison then counts channel
 * differences beyond one step over those pixels only. Fixture files and decoder scratch go to a
 * folder per process.
 */
#include "canvas_support.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kit/stretch.h"

namespace sorvel::kit::testing {

namespace fs = std::filesystem;

// `done` is checked before the clock, so a condition already met returns true at once. Each round
// processes events for up to 20 ms, then sleeps 1 ms. Called with a condition that never holds, it
// serves as a plain delay that keeps the event loop running.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

CanvasWindow::CanvasWindow(int width, int height) : window(std::make_unique<QWidget>()) {
    auto* layout = new QVBoxLayout(window.get());
    // Zero margins make the canvas cover the whole window, so the window size is the canvas size.
    layout->setContentsMargins(0, 0, 0, 0);
    canvas = new AstroCanvasView;
    layout->addWidget(canvas);
    canvas->onError = [this](const std::string& m) { errors.push_back(m); };
    canvas->onReady = [this] { ++readyCount; };
    canvas->renderer()->onSharp = [this] { ++sharpCount; };
    window->resize(width, height);
    window->show();
    // Waits until the window is exposed, since a hidden window does not draw; the result is not
    // checked.
    waitUntil([this] { return window->windowHandle() && window->windowHandle()->isExposed(); });
}

CanvasWindow::~CanvasWindow() = default;

bool CanvasWindow::waitSharp() {
    // Sharp, and still sharp after the layout has settled (a late resize
    // gives a new view and a new report).
    for (int round = 0; round < 20; ++round) {
        const int before = sharpCount;
        // Round 0 needs a new sharp report. Later rounds pass at once once any report has been
        // seen, so they only repeat the settle check below.
        if (!waitUntil([&] { return sharpCount > before || (round > 0 && before > 0); }))
            return false;
        const int seen = sharpCount;
        waitUntil([] { return false; }, 150);
        // Settled means no further sharp report during the 150 ms pause and no tile requests still
        // pending; a late report sends the loop round again, up to 20 times.
        if (sharpCount == seen && canvas->renderer()->book().pendingCount() == 0) return true;
    }
    return false;
}

bool CanvasWindow::show(AstroImagePtr image, ImagePreviewPtr preview, const ViewState& state,
                        bool stretch, bool linked) {
    // Zeroed before the update, so the first round of waitSharp waits for a report caused by this
    // update.
    sharpCount = 0;
    canvas->update(std::move(image), std::move(preview), state, stretch, linked);
    return waitSharp();
}

namespace {

// Level pixels of a region, assembled from the core's 256-pixel tiles.
struct LevelRaster {
    uint32_t x0 = 0, y0 = 0, width = 0, height = 0;
    std::vector<float> rgba;
    // Coordinates are clamped into the raster, so taps past its edges repeat the edge pixels;
    // there are four floats per pixel.
    const float* at(int64_t x, int64_t y) const {
        x = std::clamp<int64_t>(x - x0, 0, int64_t(width) - 1);
        y = std::clamp<int64_t>(y - y0, 0, int64_t(height) - 1);
        return &rgba[(size_t(y) * width + size_t(x)) * 4];
    }
};

LevelRaster levelRaster(const AstroImage& image, uint32_t level, uint32_t x0, uint32_t y0,
                        uint32_t x1, uint32_t y1) {
    LevelRaster r;
    // The origin is rounded down to a multiple of 256, so each request matches one of the core's
    // tiles: for example x0 = 300 starts at 256. The end is not rounded, and copying stops at x1
    // and y1.
    r.x0 = x0 / 256 * 256;
    r.y0 = y0 / 256 * 256;
    r.width = x1 - r.x0;
    r.height = y1 - r.y0;
    r.rgba.assign(size_t(r.width) * r.height * 4, 0.f);
    for (uint32_t ty = r.y0; ty < y1; ty += 256)
        for (uint32_t tx = r.x0; tx < x1; tx += 256) {
            // Tiles at the level's right or bottom edge can be smaller than 256, hence the bounds
            // on t.width and t.height.
            const FloatTexture t = image.tile(tx, ty, 256, level);
            for (uint32_t row = 0; row < t.height && ty + row < y1; ++row)
                for (uint32_t col = 0; col < t.width && tx + col < x1; ++col)
                    std::copy_n(
                        &t.rgba[(size_t(row) * t.width + col) * 4], 4,
                        &r.rgba[(size_t(ty - r.y0 + row) * r.width + (tx - r.x0 + col)) * 4]);
        }
    return r;
}

// Distance of a level coordinate from the nearest tile seam.
double seamDistance(double q) {
    const double m = std::fmod(q, 256.0);
    // For example, q = 250 gives 6 and q = 260 gives 4.
    return std::min(m, 256.0 - m);
}

}  // namespace

Reference referenceView(const AstroImage& image, const ViewGeometry& g, int deviceWidth,
                        int deviceHeight, double dpr, bool stretch, bool linked) {
    const ImageInfo& info = image.info();
    // There are c = 2^level source pixels per level pixel on each axis; the level size rounds up,
    // so a width of 4001 gives 2001 at level 1.
    const double c = std::ldexp(1.0, int(g.level));
    const uint32_t lw = uint32_t(std::ceil(info.width / c)),
                   lh = uint32_t(std::ceil(info.height / c));
    const double ox = g.imageOrigin[0] - g.scroll[0], oy = g.imageOrigin[1] - g.scroll[1];
    const double texel = g.scale * c;  // view units per level pixel
    // Zoom of at least 1 samples nearest, below it bilinear, and the same choice is passed to the
    // display uniforms.
    const bool exact = g.state.zoom >= 1;
    const DisplayUniforms u = makeUniforms(info.display, stretch, linked, exact);

    // The level pixels under the viewport, with a margin for the bilinear taps.
    const auto levelAt = [&](double v, double o) { return (v - o) / texel; };
    const auto clampTo = [](double v, uint32_t n) {
        return uint32_t(std::clamp(v, 0.0, double(n)));
    };
    // These are the level columns and rows under the viewport, widened by one for bilinear taps
    // and clamped to 0..lw or 0..lh.
    const uint32_t x0 = clampTo(std::floor(levelAt(0, ox)) - 1, lw);
    const uint32_t x1 = clampTo(std::ceil(levelAt(deviceWidth / dpr, ox)) + 1, lw);
    const uint32_t y0 = clampTo(std::floor(levelAt(0, oy)) - 1, lh);
    const uint32_t y1 = clampTo(std::ceil(levelAt(deviceHeight / dpr, oy)) + 1, lh);
    Reference ref;
    ref.picture = QImage(deviceWidth, deviceHeight, QImage::Format_RGB32);
    ref.compared.assign(size_t(deviceWidth) * deviceHeight, 0);
    const LevelRaster raster =
        x1 > x0 && y1 > y0 ? levelRaster(image, g.level, x0, y0, x1, y1) : LevelRaster{};
    // 1.5 device pixels, expressed in view units.
    const double margin = 1.5 / dpr;  // view units around the image's edges
    const double w = g.scale * info.width, h = g.scale * info.height;
    for (int j = 0; j < deviceHeight; ++j) {
        for (int i = 0; i < deviceWidth; ++i) {
            const double vx = (i + 0.5) / dpr, vy = (j + 0.5) / dpr;
            const size_t n = size_t(j) * deviceWidth + i;
            const bool inside = vx >= ox && vx < ox + w && vy >= oy && vy < oy + h;
            const bool nearEdge = std::abs(vx - ox) < margin || std::abs(vx - ox - w) < margin ||
                                  std::abs(vy - oy) < margin || std::abs(vy - oy - h) < margin;
            if (!inside) {
                ref.picture.setPixel(i, j, qRgb(41, 41, 43));  // the clear colour
                // Outside the image only the clear colour is expected, and only away from the
                // image's edges.
                ref.compared[n] = !nearEdge;
                continue;
            }
            const double qx = levelAt(vx, ox), qy = levelAt(vy, oy);
            float s[4];
            if (exact) {
                std::copy_n(raster.at(int64_t(std::floor(qx)), int64_t(std::floor(qy))), 4, s);
            } else {
                // Texel centres lie at half-integers: qx = 10.75 gives px = 10.25, mixing 0.75 of
                // texel 10 with 0.25 of texel 11.
                const double px = qx - 0.5, py = qy - 0.5;
                const double fx0 = std::floor(px), fy0 = std::floor(py);
                const float fx = float(px - fx0), fy = float(py - fy0);
                const int64_t ix = int64_t(fx0), iy = int64_t(fy0);
                for (int k = 0; k < 4; ++k) {
                    const float top =
                        raster.at(ix, iy)[k] * (1 - fx) + raster.at(ix + 1, iy)[k] * fx;
                    const float bottom =
                        raster.at(ix, iy + 1)[k] * (1 - fx) + raster.at(ix + 1, iy + 1)[k] * fx;
                    s[k] = top * (1 - fy) + bottom * fy;
                }
            }
            int rgb[3];
            for (int k = 0; k < 3; ++k)
                rgb[k] = int(std::floor(displayTransfer(s[k], u, k) * 255.f + 0.5f));
            ref.picture.setPixel(i, j, qRgb(rgb[0], rgb[1], rgb[2]));
            // Within a tile the GPU samples as the whole-level raster does;
            // at a seam it clamps to its own tile.
            const double guard = exact ? 0.01 : 1.01;
            // Drawn texel for texel, a pixel centre on a texel border may
            // take either side: the GPU's interpolated coordinate carries
            // float rounding.
            const auto onBorder = [&](double q) {
                return exact && std::abs(q - std::round(q)) < 1e-3;
            };
            ref.compared[n] = !nearEdge && seamDistance(qx) > guard && seamDistance(qy) > guard &&
                              qx > guard && qy > guard && qx < lw - guard && qy < lh - guard &&
                              !onBorder(qx) && !onBorder(qy);
        }
    }
    return ref;
}

Difference compare(const QImage& screen, const Reference& reference) {
    Difference d;
    const QImage a = screen.convertToFormat(QImage::Format_RGB32);
    const QImage& b = reference.picture;
    if (a.size() != b.size()) {
        // A size mismatch marks every pixel as beyond, so any check expecting 0 fails.
        d.beyond = size_t(-1);
        return d;
    }
    for (int j = 0; j < a.height(); ++j)
        for (int i = 0; i < a.width(); ++i) {
            if (!reference.compared[size_t(j) * a.width() + i]) continue;
            ++d.compared;
            const QRgb p = a.pixel(i, j), q = b.pixel(i, j);
            const int diff = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q))});
            d.worst = std::max(d.worst, diff);
            // A difference of one step is tolerated; `worst` still records it.
            if (diff > 1) ++d.beyond;
        }
    return d;
}

std::optional<fs::path> screensDir() {
    const char* dir = std::getenv("SORVEL_CANVAS_SCREENS");
    // An unset or empty variable means no screenshots.
    if (!dir || !*dir) return std::nullopt;
    fs::create_directories(dir);
    return fs::path(dir);
}

fs::path fixtureDir() {
    // Made once per process; the process id in the name keeps concurrent runs apart.
    static const fs::path dir = [] {
        fs::path p =
            fs::temp_directory_path() / ("sorvel-canvas-test-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

AstroImagePtr openImage(const fs::path& file) {
    Cancellation cancellation;
    // The scratch directory lives in the fixture folder, and the Cancellation is never cancelled.
    return std::make_shared<const AstroImage>(file, fixtureDir() / "scratch", cancellation);
}

}  // namespace sorvel::kit::testing
