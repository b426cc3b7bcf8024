// Helpers of the canvas GL tests: waiting on the event loop, a canvas in a
// window of its own, and the CPU evaluation of what the canvas must show
// for a view (the display transfer of the CPU pipeline, sampled by the
// shader's rule from the core's tiles of the view's level).
#pragma once

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kit/canvas/canvas_view.h"
#include "kit/core.h"

namespace sorvel::kit::testing {

// Runs the event loop until `done` or the timeout; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000);

// A top-level window whose whole content is one canvas of the given size.
struct CanvasWindow {
    CanvasWindow(int width, int height);
    ~CanvasWindow();
    // Shows the values and waits until the picture is sharp and settled.
    bool show(AstroImagePtr image, ImagePreviewPtr preview, const ViewState& state, bool stretch,
              bool linked);
    bool waitSharp();

    std::unique_ptr<QWidget> window;
    AstroCanvasView* canvas = nullptr;
    int sharpCount = 0, readyCount = 0;
    std::vector<std::string> errors;
};

// What the canvas must show, at the renderer's device size. `compared`
// marks the pixels to compare: those further than about a pixel from a
// tile seam or an image edge, where the GPU samples within one tile only.
struct Reference {
    QImage picture;
    std::vector<uint8_t> compared;
};
Reference referenceView(const AstroImage& image, const ViewGeometry& geometry, int deviceWidth,
                        int deviceHeight, double dpr, bool stretch, bool linked);

struct Difference {
    size_t compared = 0, beyond = 0;  // pixels compared; off by more than one step
    int worst = 0;                    // largest channel difference
};
Difference compare(const QImage& screen, const Reference& reference);

// $SORVEL_CANVAS_SCREENS when set: screenshots are saved there.
std::optional<std::filesystem::path> screensDir();

// A folder of this process for fixture files and decoder scratch.
std::filesystem::path fixtureDir();

// An opened image (scratch in the fixture folder).
AstroImagePtr openImage(const std::filesystem::path& file);

}  // namespace sorvel::kit::testing
