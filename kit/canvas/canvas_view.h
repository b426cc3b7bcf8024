// The zoomable, scrollable picture of a viewer window: a scroll area whose
// viewport is the tile renderer and whose scroll bars span the document
// size of the core's view geometry. Input (drag, wheel, touchpad, pinch,
// keys) becomes geometry requests; the view state is kept in step with the
// application and reported back, newest only.
// Thread-safety: a QWidget: main thread only; every callback is called there.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QPointF>
#include <functional>
#include <optional>
#include <string>

#include "kit/canvas/canvas_state.h"
#include "kit/canvas/preview_cache.h"
#include "kit/canvas/tile_renderer.h"
#include "kit/canvas/viewer_input.h"
#include "kit/core.h"

namespace sorvel::kit {

class AstroCanvasView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // `geometry` computes the view geometry (the core's, by default).
    explicit AstroCanvasView(QWidget* parent = nullptr,
                             CanvasState::GeometryFunction geometry = Core::geometry);
    ~AstroCanvasView() override;

    // The application's values, passed on every re-evaluation of its view.
    // A command runs once however often it is passed again.
    using QWidget::update;
    void update(AstroImagePtr image, ImagePreviewPtr preview, const ViewState& state, bool stretch,
                bool linked, const std::optional<CanvasCommand>& command = std::nullopt);
    // Runs a geometry action at once ("fit", "zoom", "actual", "toggle");
    // `anchor` is a viewport point that stays put while zooming.
    void perform(const std::string& action, double amount,
                 std::optional<QPointF> anchor = std::nullopt);

    std::function<void(const ViewState&)> onState;
    std::function<void(int)> onNavigate;  // +1 next image, -1 previous
    std::function<void(const std::optional<std::string>&)> onPixel;
    std::function<void(const std::string&)> onError;
    std::function<void()> onReady;

    TileRenderer* renderer() const { return m_renderer; }
    const CanvasState& canvasState() const { return m_state; }

protected:
    bool viewportEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh(const std::string& action, double amount, std::optional<QPointF> anchor,
                 std::optional<QPointF> scroll);
    void scheduleLayout();
    void runCommand(const CanvasCommand& command) {
        refresh(command.action, command.amount, {}, {});
    }
    void samplePixel(QPointF viewportPoint);
    bool monitors(QObject* watched) const;

    CanvasState m_state;
    TileRenderer* m_renderer;  // the viewport; owned by this widget
    AstroImagePtr m_image;
    QPointF m_dragStart, m_scrollStart;
    bool m_dragging = false;
    bool m_layoutPending = false;
    QElapsedTimer m_uptime;
};

}  // namespace sorvel::kit
