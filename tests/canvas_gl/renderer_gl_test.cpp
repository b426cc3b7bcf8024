// The renderer's life cycle on a real GL context: results of a replaced
// image are dropped, a failed tile is not requested again for the same
// image, the full image joins its preview without a reset; and the canvas's
// input: wheel, double click, keys, drag, read-out and collapsed state
// notifications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "canvas_support.h"
#include "fits_writer.h"
#include "kit/canvas/preview_cache.h"
#include "starfield.h"

namespace sorvel::kit {
namespace {

namespace fs = std::filesystem;
using testing::CanvasWindow;

// A small star field as a 16-bit FITS file, opened.
AstroImagePtr smallImage(uint32_t width, uint32_t height, uint64_t seed) {
    const fs::path file = testing::fixtureDir() / ("small-" + std::to_string(seed) + ".fits");
    test::StarfieldOptions o;
    o.width = width;
    o.height = height;
    o.seed = seed;
    o.stars = 60;
    test::ImageSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bzero = 32768;
    test::write_fits(file, spec, test::starfield_u16(o));
    AstroImagePtr image = testing::openImage(file);
    fs::remove(file);
    return image;
}

ViewState actualSize() {
    ViewState s;
    s.fit = false;
    s.zoom = 1;
    return s;
}

TEST(TileRendererGl, ResultsOfAReplacedImageAreDropped) {
    const AstroImagePtr first = smallImage(700, 500, 1), second = smallImage(600, 400, 2);
    CanvasWindow w(800, 600);
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    w.canvas->renderer()->setTileLoader(
        [&](const AstroImage& image, uint32_t x, uint32_t y, uint32_t edge, uint32_t level) {
            if (image.id() == first->id()) {
                ++blocked;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                throw CoreError("This stale failure must not be reported.");
            }
            return image.tile(x, y, edge, level);
        });
    w.canvas->update(first, nullptr, actualSize(), true, false);
    ASSERT_TRUE(testing::waitUntil([&] { return blocked > 0; }));
    w.sharpCount = 0;
    w.canvas->update(second, nullptr, actualSize(), true, false);
    release = true;
    ASSERT_TRUE(w.waitSharp());
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(w.canvas->renderer()->book().failedCount(), 0u);
    EXPECT_EQ(w.readyCount, 1);  // the second image's overview only
    const QImage screen = w.canvas->renderer()->grabFramebuffer();
    const auto ref = testing::referenceView(*second, *w.canvas->canvasState().geometry(),
                                            screen.width(), screen.height(),
                                            w.canvas->renderer()->devicePixelRatioF(), true, false);
    EXPECT_EQ(testing::compare(screen, ref).beyond, 0u);
}

TEST(TileRendererGl, FailedTileIsNotRetriedForTheSameImage) {
    const AstroImagePtr image = smallImage(700, 500, 3), other = smallImage(300, 200, 4);
    CanvasWindow w(800, 600);
    std::mutex lock;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> calls;
    w.canvas->renderer()->setTileLoader(
        [&](const AstroImage& img, uint32_t x, uint32_t y, uint32_t edge, uint32_t level) {
            if (edge == kTileEdge && img.id() == image->id()) {
                std::scoped_lock l(lock);
                ++calls[{x, y, level}];
                if (x == 256 && y == 0 && level == 0) throw CoreError("Tile refused.");
            }
            return img.tile(x, y, edge, level);
        });
    const auto failedCalls = [&] {
        std::scoped_lock l(lock);
        return calls[{256, 0, 0}];
    };
    ASSERT_TRUE(w.show(image, nullptr, actualSize(), true, false));
    EXPECT_EQ(w.errors, std::vector<std::string>{"Tile refused."});
    EXPECT_EQ(failedCalls(), 1);
    // A repaint from scratch (another stretch) needs the tile again: not
    // requested.
    ASSERT_TRUE(w.show(image, nullptr, actualSize(), false, false));
    EXPECT_EQ(failedCalls(), 1);
    EXPECT_EQ(w.errors.size(), 1u);
    // Another image and back: a new start.
    ASSERT_TRUE(w.show(other, nullptr, actualSize(), true, false));
    ASSERT_TRUE(w.show(image, nullptr, actualSize(), true, false));
    EXPECT_EQ(failedCalls(), 2);
}

TEST(TileRendererGl, FullImageJoinsItsPreviewWithoutAReset) {
    const AstroImagePtr image = smallImage(1500, 1100, 5);
    const auto preview = std::make_shared<const ImagePreview>(*image);
    CanvasWindow w(700, 500);
    TileRenderer* r = w.canvas->renderer();
    w.canvas->update(nullptr, preview, actualSize(), true, false);
    ASSERT_TRUE(testing::waitUntil([&] { return w.readyCount == 1; }));
    EXPECT_EQ(r->requestsStarted(), 0u);  // nothing to read tiles from yet
    ASSERT_TRUE(w.show(image, preview, actualSize(), true, false));
    const uint64_t loaded = r->requestsStarted();
    EXPECT_GT(loaded, 0u);
    EXPECT_EQ(w.readyCount, 1);
    // The same values again: nothing reloaded.
    w.canvas->update(image, preview, actualSize(), true, false);
    testing::waitUntil([] { return false; }, 200);
    EXPECT_EQ(r->requestsStarted(), loaded);
    // A new preview of the same file is a new source: everything anew.
    const auto fresh = std::make_shared<const ImagePreview>(*image);
    ASSERT_TRUE(w.show(image, fresh, actualSize(), true, false));
    EXPECT_EQ(w.readyCount, 2);
    EXPECT_EQ(r->requestsStarted(), loaded);
}

TEST(TileRendererGl, SnapshotOfATileMatchesTheCpuPipeline) {
    const AstroImagePtr image = smallImage(300, 200, 6);
    CanvasWindow w(400, 300);
    const BgraImage shot =
        w.canvas->renderer()->renderTileSnapshot(*image, 0, 0, 256, 0, true, true);
    CpuImagePipeline cpu;
    const FloatTexture tile = image->tile(0, 0, 256, 0);
    const BgraImage want =
        cpu.render(tile, image->info(), true, true, tile.width, tile.height, {1, 1});
    ASSERT_EQ(shot.bgra.size(), want.bgra.size());
    int worst = 0;
    for (size_t i = 0; i < shot.bgra.size(); ++i)
        worst = std::max(worst, std::abs(int(shot.bgra[i]) - int(want.bgra[i])));
    EXPECT_LE(worst, 1);
}

// A scroll by whole device pixels moves the frame and paints only the
// uncovered strips; the picture must equal the same view painted from
// scratch, bit for bit, including strips that need tiles not loaded
// before. A fractional move, a jump past the frame and a filtered zoom
// repaint instead.
TEST(TileRendererGl, ScrolledFrameEqualsAFullRepaint) {
    const AstroImagePtr image = smallImage(1500, 1100, 9);
    TileRenderer r;
    r.setMemoryLimit(size_t(1) << 30);
    int sharp = 0;
    r.onSharp = [&] { ++sharp; };
    r.setImage(image, nullptr);
    r.resize(400, 300);
    r.show();
    ASSERT_TRUE(
        testing::waitUntil([&] { return r.windowHandle() && r.windowHandle()->isExposed(); }));

    struct Step {
        double dx, dy;
        bool shifted;
    };
    const std::vector<Step> steps = {{-40, 0, true},   {0, -25, true}, {-130, -90, true},
                                     {17, 3, true},    {0, 299, true}, {-399, 0, true},
                                     {-0.5, 0, false}, {600, 0, false}};
    // Whole magnifications move the frame, also with an image offset off
    // the pixel grid; an offset of half a pixel puts pixel centres on
    // texel edges, and 70 % filters: both are always repainted.
    struct View {
        double scale, originX, originY;
        bool shifts;
    };
    for (const View& view : {View{1, 0, 0, true}, View{2, 0, 0, true}, View{1, 12.25, 7.75, true},
                             View{1, 12.5, 7.5, false}, View{0.7, 0, 0, false}}) {
        SCOPED_TRACE(view.scale);
        ViewGeometry g;
        g.state.fit = false;
        g.state.zoom = view.scale;
        g.scale = view.scale;
        g.imageOrigin = {view.originX, view.originY};
        g.scroll = {60, 40};
        g.document = {1500 * view.scale, 1100 * view.scale};
        sharp = 0;
        r.update(g, true, false);
        ASSERT_TRUE(testing::waitUntil([&] { return sharp > 0; }));
        for (const Step& step : steps) {
            SCOPED_TRACE(std::to_string(step.dx) + "," + std::to_string(step.dy));
            g.scroll = {g.scroll[0] - step.dx, g.scroll[1] - step.dy};
            const uint64_t shifts = r.framesShifted();
            sharp = 0;
            r.update(g, true, false);
            ASSERT_TRUE(testing::waitUntil([&] { return sharp > 0; }));
            EXPECT_EQ(r.framesShifted() > shifts, step.shifted && view.shifts);
            const QImage moved = r.grabFramebuffer();
            // Another stretch and back before the next paint: from scratch.
            r.update(g, false, false);
            r.update(g, true, false);
            const QImage fresh = r.grabFramebuffer();
            ASSERT_EQ(moved.size(), fresh.size());
            EXPECT_TRUE(moved == fresh);
        }
    }
}

// Sends an event to the canvas's viewport as the window system would.
void send(AstroCanvasView* canvas, QEvent* event) {
    QApplication::sendEvent(canvas->viewport(), event);
}

TEST(CanvasInputGl, WheelZoomsAroundThePointerAndDoubleClickToggles) {
    const AstroImagePtr image = smallImage(2000, 1500, 7);
    CanvasWindow w(800, 600);
    AstroCanvasView* c = w.canvas;
    ASSERT_TRUE(w.show(image, nullptr, actualSize(), true, false));
    const QPointF pointer(300, 250);
    const auto imagePoint = [&] {
        const ViewGeometry& g = *c->canvasState().geometry();
        return QPointF((pointer.x() + g.scroll[0] - g.imageOrigin[0]) / g.scale,
                       (pointer.y() + g.scroll[1] - g.imageOrigin[1]) / g.scale);
    };
    const QPointF before = imagePoint();
    const double zoom = c->canvasState().state().zoom;
    QWheelEvent notch(pointer, c->viewport()->mapToGlobal(pointer), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    send(c, &notch);
    EXPECT_NEAR(c->canvasState().state().zoom / zoom, std::exp(0.1), 1e-9);
    const QPointF after = imagePoint();
    EXPECT_NEAR(after.x(), before.x(), 1e-6);
    EXPECT_NEAR(after.y(), before.y(), 1e-6);
    // Touchpad scrolling pans; with Ctrl it zooms.
    const double zoomed = c->canvasState().state().zoom;
    const int scrollY = c->verticalScrollBar()->value();
    QWheelEvent pan(pointer, c->viewport()->mapToGlobal(pointer), QPoint(0, -40), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
    send(c, &pan);
    EXPECT_EQ(c->canvasState().state().zoom, zoomed);
    EXPECT_GT(c->verticalScrollBar()->value(), scrollY);
    QWheelEvent pinchLike(pointer, c->viewport()->mapToGlobal(pointer), QPoint(0, 50),
                          QPoint(0, 150), Qt::NoButton, Qt::ControlModifier, Qt::ScrollUpdate,
                          false);
    send(c, &pinchLike);
    EXPECT_NEAR(c->canvasState().state().zoom / zoomed, std::exp(0.6), 1e-9);
    // Double click: fit, and again actual size.
    QMouseEvent twice(QEvent::MouseButtonDblClick, pointer, c->viewport()->mapToGlobal(pointer),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    send(c, &twice);
    EXPECT_TRUE(c->canvasState().state().fit);
    send(c, &twice);
    EXPECT_FALSE(c->canvasState().state().fit);
    EXPECT_EQ(c->canvasState().state().zoom, 1.0);
}

TEST(CanvasInputGl, KeysDragReadOutAndCollapsedNotifications) {
    const AstroImagePtr image = smallImage(2000, 1500, 8);
    CanvasWindow w(800, 600);
    AstroCanvasView* c = w.canvas;
    std::vector<int> navigation;
    std::vector<ViewState> states;
    std::optional<std::string> readout = "none yet";
    c->onNavigate = [&](int step) { navigation.push_back(step); };
    c->onState = [&](const ViewState& s) { states.push_back(s); };
    c->onPixel = [&](const std::optional<std::string>& text) { readout = text; };
    ASSERT_TRUE(w.show(image, nullptr, actualSize(), true, false));
    states.clear();

    for (int key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Left, Qt::Key_Up}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(c, &press);
    }
    EXPECT_EQ(navigation, (std::vector<int>{1, 1, -1, -1}));

    // Two zooms before the event loop runs: one notification, the newest.
    QKeyEvent zoomIn(QEvent::KeyPress, Qt::Key_Equal, Qt::ControlModifier);
    QApplication::sendEvent(c, &zoomIn);
    QApplication::sendEvent(c, &zoomIn);
    testing::waitUntil([] { return false; }, 100);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NEAR(states[0].zoom, 2.0, 1e-9);

    // Drag: the picture follows the pointer.
    const int x0 = c->horizontalScrollBar()->value(), y0 = c->verticalScrollBar()->value();
    const QPointF start(400, 300), end(340, 260);
    QMouseEvent press(QEvent::MouseButtonPress, start, c->viewport()->mapToGlobal(start),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, end, c->viewport()->mapToGlobal(end), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, end, c->viewport()->mapToGlobal(end),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    send(c, &press);
    EXPECT_EQ(c->viewport()->cursor().shape(), Qt::ClosedHandCursor);
    send(c, &move);
    send(c, &release);
    EXPECT_EQ(c->viewport()->cursor().shape(), Qt::OpenHandCursor);
    EXPECT_EQ(c->horizontalScrollBar()->value(), x0 + 60);
    EXPECT_EQ(c->verticalScrollBar()->value(), y0 + 40);
    EXPECT_EQ(c->canvasState().geometry()->scroll[0], x0 + 60);

    // Read-out of the pixel under the pointer, throttled.
    const ViewGeometry& g = *c->canvasState().geometry();
    const QPointF over(123, 77);
    const uint32_t px = uint32_t((over.x() + g.scroll[0] - g.imageOrigin[0]) / g.scale);
    const uint32_t py = uint32_t((over.y() + g.scroll[1] - g.imageOrigin[1]) / g.scale);
    testing::waitUntil([] { return false; }, 60);
    QMouseEvent hover(QEvent::MouseMove, over, c->viewport()->mapToGlobal(over), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    send(c, &hover);
    EXPECT_EQ(readout, pixelText(px, py, image->pixel(px, py), 1));
    readout = "unchanged";
    send(c, &hover);  // within 40 ms of the last: ignored
    EXPECT_EQ(readout, "unchanged");
    QEvent leave(QEvent::Leave);
    send(c, &leave);
    EXPECT_EQ(readout, std::nullopt);
}

}  // namespace
}  // namespace sorvel::kit
