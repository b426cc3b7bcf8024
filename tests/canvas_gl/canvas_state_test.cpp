// The canvas's state machine with the core's geometry (and a failing one):
// commands run once, echo suppression, notifications collapsed to the
// newest, the read-out's pixel, text and throttle, and the shortcuts.
#include "kit/canvas/canvas_state.h"

#include <gtest/gtest.h>

#include <QInputDevice>
#include <QKeyEvent>
#include <cmath>
#include <stdexcept>

#include "kit/canvas/viewer_input.h"
#include "kit/core.h"

namespace sorvel::kit {
namespace {

// A view of 1000 x 800 units at a backing scale of 2; with the default 4000 x 3000 source, the
// tests below expect a fitted zoom of 0.48.
const CanvasState::Viewport kViewport{1000, 800, 2};

// A one-channel source of w x h with no preview id and `id` as its image id; the tests tell
// sources apart by that id alone.
CanvasState::Source source(const std::string& id, uint32_t w = 4000, uint32_t h = 3000) {
    ImageInfo info;
    info.width = w;
    info.height = h;
    info.channels = 1;
    return {std::nullopt, id, info};
}

TEST(CanvasState, CommandRunsOnceById) {
    CanvasState canvas(Core::geometry);
    const CanvasCommand zoom = CanvasCommand::make("zoom", 2);
    // The first update that carries a command reports it to run; passing the very same command on
    // the next update, as a repeated call from the application would, does not run it again.
    EXPECT_TRUE(canvas.update(source("a"), {}, false, false, zoom).command);
    EXPECT_FALSE(canvas.update(source("a"), {}, false, false, zoom).command);
    // The same action issued again is a new command.
    const CanvasCommand again = CanvasCommand::make("zoom", 2);
    // make gives each call a fresh id, so equal action and amount still compare unequal, and the
    // canvas treats the result as a new command.
    EXPECT_NE(again, zoom);
    EXPECT_TRUE(canvas.update(source("a"), {}, false, false, again).command);
}

TEST(CanvasState, RepeatedStateFromTheApplicationKeepsTheCanvasOwnZoom) {
    CanvasState canvas(Core::geometry);
    const ViewState passed;  // fitted
    EXPECT_TRUE(canvas.update(source("a"), passed, false, false, {}).imageChanged);
    // An empty action with amount 0 only lays out the current state, so this fitted geometry comes
    // without a notification.
    const auto fitted = canvas.refresh(kViewport, "", 0, {}, {});
    ASSERT_TRUE(fitted.geometry);
    // The 4000 x 3000 image fits 1000 x 800 at backing 2 with zoom 0.48.
    EXPECT_DOUBLE_EQ(fitted.geometry->state.zoom, 0.48);
    // Level 1 is the pyramid level whose pixels each stand for 2 x 2 source pixels.
    EXPECT_EQ(fitted.geometry->level, 1u);
    // Zooming by 2 from the fitted 0.48 gives 0.96, clears fit and, since the state changed,
    // yields a notification.
    const auto zoomed = canvas.refresh(kViewport, "zoom", 2, {}, {});
    ASSERT_TRUE(zoomed.notify);
    EXPECT_FALSE(canvas.state().fit);
    // The application echoes what it passed before: the canvas keeps its zoom.
    EXPECT_FALSE(canvas.update(source("a"), passed, false, false, {}).imageChanged);
    EXPECT_DOUBLE_EQ(canvas.state().zoom, 0.96);
    // A different state is adopted.
    ViewState actual;
    actual.fit = false;
    actual.zoom = 1;
    canvas.update(source("a"), actual, false, false, {});
    EXPECT_EQ(canvas.state(), actual);
}

TEST(CanvasState, OnlyTheNewestNotificationIsDelivered) {
    CanvasState canvas(Core::geometry);
    canvas.update(source("a"), {}, false, false, {});
    // Each refresh that changes the state gets a new revision; a notification is a pair of that
    // revision and the state.
    const auto first = canvas.refresh(kViewport, "zoom", 2, {}, {});
    const auto second = canvas.refresh(kViewport, "zoom", 2, {}, {});
    ASSERT_TRUE(first.notify && second.notify);
    EXPECT_FALSE(canvas.isCurrent(first.notify->first));
    EXPECT_TRUE(canvas.isCurrent(second.notify->first));
    // Two doublings from 0.48.
    EXPECT_DOUBLE_EQ(second.notify->second.zoom, 0.48 * 4);
    // Nothing changed and no action: no notification.
    EXPECT_FALSE(canvas.refresh(kViewport, "", 0, {}, {}).notify);
    // Switching to another image drops the one still queued.
    canvas.update(source("b"), {}, false, false, {});
    EXPECT_FALSE(canvas.isCurrent(second.notify->first));
}

TEST(CanvasState, FullImageJoiningItsPreviewChangesTheImageButNotTheSource) {
    CanvasState canvas(Core::geometry);
    CanvasState::Source preview = source("x");
    preview.previewId = "p";
    preview.imageId.reset();
    // A preview without a full image is enough for the canvas to show an image.
    EXPECT_TRUE(canvas.update(preview, {}, false, false, {}).imageChanged);
    canvas.refresh(kViewport, "zoom", 2, {}, {});
    const uint64_t revision = canvas.stateRevision();
    preview.imageId = "full";
    // The full image arriving under the same preview id is a new image to draw, but the revision
    // from before stays current, so queued notifications are kept.
    EXPECT_TRUE(canvas.update(preview, {}, false, false, {}).imageChanged);
    EXPECT_TRUE(canvas.isCurrent(revision));  // same source: nothing dropped
    EXPECT_FALSE(canvas.update(preview, {}, false, false, {}).imageChanged);
}

TEST(CanvasState, NoGeometryWithoutImageWhileApplyingOrOnFailure) {
    int calls = 0;
    // A geometry function that counts its calls and fails only for the action "fail", to tell
    // which refreshes reach it.
    CanvasState canvas([&](const ViewRequest& r) {
        ++calls;
        if (r.action == "fail") throw CoreError("Invalid view request");
        return Core::geometry(r);
    });
    EXPECT_FALSE(canvas.refresh(kViewport, "fit", 0, {}, {}).geometry);
    canvas.update(source("a"), {}, false, false, {});
    canvas.applying = true;
    EXPECT_FALSE(canvas.refresh(kViewport, "fit", 0, {}, {}).geometry);
    canvas.applying = false;
    // A viewport of zero width.
    EXPECT_FALSE(canvas.refresh({0, 800, 1}, "fit", 0, {}, {}).geometry);
    // None of the three cases above (no image, applying, zero width) called the geometry function.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(canvas.refresh(kViewport, "actual", 0, {}, {}).geometry);
    const ViewState before = canvas.state();
    const auto failed = canvas.refresh(kViewport, "fail", 0, {}, {});
    EXPECT_EQ(failed.error, "Invalid view request");
    // On failure both the state and the last good geometry stay as they were.
    EXPECT_EQ(canvas.state(), before);
    EXPECT_EQ(canvas.geometry()->state, before);
}

TEST(CanvasState, ReadOutPixelTruncatesTowardZero) {
    CanvasState canvas(Core::geometry);
    canvas.update(source("a"), {}, false, false, {});
    ASSERT_TRUE(canvas.refresh(kViewport, "", 0, {}, {}).geometry);
    const ViewGeometry& g = *canvas.geometry();
    const double ox = g.imageOrigin[0], oy = g.imageOrigin[1];
    // Half a pixel left of the image truncates to column 0; one and a half
    // is outside.
    EXPECT_EQ(canvas.pixelAt(ox - 0.5 * g.scale, oy), std::make_pair(0u, 0u));
    EXPECT_FALSE(canvas.pixelAt(ox - 1.5 * g.scale, oy));
    EXPECT_EQ(canvas.pixelAt(ox + 10.9 * g.scale, oy + 3.2 * g.scale), std::make_pair(10u, 3u));
    // Column 4000 equals the width, one past the last column.
    EXPECT_FALSE(canvas.pixelAt(ox + 4000 * g.scale, oy));
    EXPECT_FALSE(canvas.pixelAt(ox, oy + 3000 * g.scale + 1));
}

TEST(CanvasState, ReadOutTextAndThrottle) {
    // One channel shows six significant digits and three channels five: 0.000123456789 alone
    // becomes 0.000123457, while 0.123456789 among three becomes 0.12346.
    EXPECT_EQ(pixelText(12, 34, {0.000123456789f}, 1), "x 12  y 34   0.000123457");
    EXPECT_EQ(pixelText(0, 7, {1.f, 0.5f, 0.25f}, 3), "x 0  y 7   1  0.5  0.25");
    EXPECT_EQ(pixelText(1, 2, {0.123456789f, 2e-7f, 65535.f}, 3),
              "x 1  y 2   0.12346  2e-07  65535");
    CanvasState canvas(Core::geometry);
    EXPECT_TRUE(canvas.acceptSample(1.0));
    // Samples within 40 ms of the last accepted one are refused; refused samples do not restart
    // the window, so 1.041 is measured from 1.0 and passes.
    EXPECT_FALSE(canvas.acceptSample(1.03));
    EXPECT_FALSE(canvas.acceptSample(1.039));
    EXPECT_TRUE(canvas.acceptSample(1.041));
}

TEST(ViewerInput, CtrlShortcutsMapToCommands) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        const char* action;  // nullptr: no command
        double amount;
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // Zoom steps are sqrt 2 and its inverse; the Shift forms of the same keys map alike, Ctrl+0 is
    // actual size and Ctrl+1 fit, while other digits, a missing Ctrl or an extra Alt or Meta give
    // no command.
    const Case cases[] = {
        {Qt::Key_Equal, ctrl, "zoom", 1.4142135623730951},
        {Qt::Key_Plus, ctrl | Qt::ShiftModifier, "zoom", 1.4142135623730951},
        {Qt::Key_Minus, ctrl, "zoom", 0.7071067811865475},
        {Qt::Key_Underscore, ctrl | Qt::ShiftModifier, "zoom", 0.7071067811865475},
        {0x2212, ctrl, "zoom", 0.7071067811865475},
        {Qt::Key_0, ctrl, "actual", 0},
        {Qt::Key_1, ctrl, "fit", 0},
        {Qt::Key_2, ctrl, nullptr, 0},
        {Qt::Key_Equal, Qt::NoModifier, nullptr, 0},
        {Qt::Key_Equal, ctrl | Qt::AltModifier, nullptr, 0},
        {Qt::Key_0, ctrl | Qt::MetaModifier, nullptr, 0},
    };
    // A keyboard of the test's own: the default one is a process-wide
    // singleton that Qt never frees without an application.
    const QInputDevice keyboard("test keyboard", 1, QInputDevice::DeviceType::Keyboard);
    // Every event names the test's keyboard as its device.
    const auto press = [&](int key, Qt::KeyboardModifiers mods) {
        return QKeyEvent(QEvent::KeyPress, key, mods, 0, 0, 0, QString(), false, 1, &keyboard);
    };
    for (const Case& c : cases) {
        const QKeyEvent event = press(c.key, c.mods);
        const std::optional<CanvasCommand> command = ViewerInput::keyboard(event);
        if (!c.action) {
            // Streams the key code into the failure message, so a failing row can be identified.
            EXPECT_FALSE(command) << c.key;
            continue;
        }
        ASSERT_TRUE(command) << c.key;
        EXPECT_EQ(command->action, c.action);
        EXPECT_EQ(command->amount, c.amount);
    }
    const QKeyEvent zoomIn = press(Qt::Key_Equal, ctrl);
    // The same key event yields a new command id on each call, so pressing a shortcut twice runs
    // it twice.
    EXPECT_NE(ViewerInput::keyboard(zoomIn)->id, ViewerInput::keyboard(zoomIn)->id);
}

}  // namespace
}  // namespace sorvel::kit
