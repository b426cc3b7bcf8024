// The canvas's view-state machine without widgets: which image is shown,
// the view state kept in step with the application (echo suppression,
// commands run once by id, state notifications collapsed to the newest by a
// revision number), geometry requests and the pixel read-out arithmetic.
// AstroCanvasView drives it; tests drive it with a fake geometry function.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/records.h"
#include "viewer_input.h"

namespace sorvel::kit {

class CanvasState {
public:
    using GeometryFunction = std::function<ViewGeometry(const ViewRequest&)>;

    // The viewport the geometry is computed for, in view units, and the
    // device pixels per view unit.
    struct Viewport {
        double width = 0, height = 0, backing = 1;
    };

    // What the application passes on each update. Ids: the preview's id
    // and the image's id, each absent when there is none.
    struct Source {
        std::optional<std::string> previewId, imageId;
        std::optional<ImageInfo> info;  // the preview's, else the image's
    };

    struct Refresh {
        std::optional<ViewGeometry> geometry;  // set when the geometry was applied
        std::optional<std::string> error;      // the geometry failed
        // A state notification to deliver later, if still current then.
        std::optional<std::pair<uint64_t, ViewState>> notify;
    };

    explicit CanvasState(GeometryFunction geometry) : m_geometryFunction(std::move(geometry)) {}

    // Adopts the application's values. Returns whether the image changed
    // (a new source, or the full image joining the preview shown), in which
    // case the renderer gets the new image. `command`, if new by id, is
    // returned for the caller to run; otherwise the caller refreshes with no
    // action.
    struct UpdateResult {
        bool imageChanged = false;
        std::optional<CanvasCommand> command;
    };
    UpdateResult update(const Source& source, const ViewState& state, bool stretch, bool linked,
                        const std::optional<CanvasCommand>& command);

    // One geometry request for the current state. Nothing happens (an empty
    // result) while applying, without an image description or with an empty
    // viewport.
    Refresh refresh(const Viewport& viewport, const std::string& action, double amount,
                    std::optional<std::pair<double, double>> anchor,
                    std::optional<std::pair<double, double>> scroll);

    // True when a notification scheduled for `revision` is still the newest.
    bool isCurrent(uint64_t revision) const { return revision == m_stateRevision; }

    // The image pixel under a point of the document, or none outside the
    // image (coordinates truncated toward zero).
    std::optional<std::pair<uint32_t, uint32_t>> pixelAt(double documentX, double documentY) const;
    // The read-out throttle: true (and the time noted) when more than
    // kSampleInterval seconds passed since the last accepted sample.
    static constexpr double kSampleInterval = 0.04;
    bool acceptSample(double nowSeconds);

    // Set while the view moves its own scroll bars.
    bool applying = false;

    const ViewState& state() const { return m_state; }
    const std::optional<ViewGeometry>& geometry() const { return m_geometry; }
    const std::optional<ImageInfo>& info() const { return m_info; }
    bool stretch() const { return m_stretch; }
    bool linked() const { return m_linked; }
    uint64_t stateRevision() const { return m_stateRevision; }

private:
    GeometryFunction m_geometryFunction;
    std::optional<std::string> m_sourceId, m_imageId;
    std::optional<ImageInfo> m_info;
    ViewState m_state;
    std::optional<ViewState> m_receivedState;
    uint64_t m_stateRevision = 0;
    std::optional<ViewGeometry> m_geometry;
    std::optional<std::string> m_lastCommand;
    bool m_stretch = false, m_linked = false;
    double m_lastSample = -1e300;
};

// The read-out text: "x 12  y 34   " followed by the value ("%.6g") of a
// one-channel image, or each value ("%.5g") joined by two spaces.
std::string pixelText(uint32_t x, uint32_t y, const std::vector<float>& values, uint32_t channels);

// The accessibility label of the canvas.
inline constexpr const char* kCanvasAccessibleName = "Astronomical image";
inline constexpr const char* kCanvasAccessibleDescription =
    "Use arrow keys to switch images; double-click to switch between actual size and fit.";

}  // namespace sorvel::kit
