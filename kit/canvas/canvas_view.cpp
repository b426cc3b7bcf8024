/*
 * Shows an image in a scroll area whose viewport is the tile renderer, and sends every application
 * update and input event through CanvasState. Each path ends in refresh(). refresh() asks the
 * state for geometry, sets the scroll bars in whole units while `applying` is set, and gives the
 * exact geometry to the renderer. A new view state goes to onState from the event loop, and only
 * if its revision is still current then. While the view is shown, an application-wide filter lets
 * its zoom keys act from any widget in the same window.
 */
#include "canvas_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <exception>

namespace sorvel::kit {

AstroCanvasView::AstroCanvasView(QWidget* parent, CanvasState::GeometryFunction geometry)
    : QAbstractScrollArea(parent), m_state(std::move(geometry)), m_renderer(new TileRenderer) {
    // The renderer becomes the viewport, so the scroll area owns it; m_renderer is only a pointer
    // to it.
    setViewport(m_renderer);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::OpenHandCursor);
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents, false);
    setAccessibleName(kCanvasAccessibleName);
    setAccessibleDescription(kCanvasAccessibleDescription);
    // The callbacks are looked up when they fire, so onError and onReady may be set after
    // construction.
    m_renderer->onError = [this](const std::string& message) {
        if (onError) onError(message);
    };
    m_renderer->onReady = [this] {
        if (onReady) onReady();
    };
    // Gives samplePixel a clock in seconds since construction.
    m_uptime.start();
}

// Removes the filter from showEvent also when the view is destroyed while shown.
AstroCanvasView::~AstroCanvasView() { qApp->removeEventFilter(this); }

void AstroCanvasView::update(AstroImagePtr image, ImagePreviewPtr preview, const ViewState& state,
                             bool stretch, bool linked,
                             const std::optional<CanvasCommand>& command) {
    // The preview's info wins; the image supplies info only when there is no preview.
    CanvasState::Source source;
    if (preview) {
        source.previewId = preview->id();
        source.info = preview->info();
    }
    if (image) {
        source.imageId = image->id();
        if (!source.info) source.info = image->info();
    }
    const CanvasState::UpdateResult r = m_state.update(source, state, stretch, linked, command);
    // Copied before the move below empties `image`.
    m_image = image;
    if (r.imageChanged) m_renderer->setImage(std::move(image), std::move(preview));
    // The state returns a command only the first time it is passed, so a repeated update just
    // refreshes.
    if (r.command)
        runCommand(*r.command);
    else
        refresh({}, 0, {}, {});
}

void AstroCanvasView::perform(const std::string& action, double amount,
                              std::optional<QPointF> anchor) {
    refresh(action, amount, anchor, {});
}

void AstroCanvasView::refresh(const std::string& action, double amount,
                              std::optional<QPointF> anchor, std::optional<QPointF> scroll) {
    const CanvasState::Viewport vp{double(viewport()->width()), double(viewport()->height()),
                                   devicePixelRatioF()};
    std::optional<std::pair<double, double>> a, s;
    if (anchor) a = std::make_pair(anchor->x(), anchor->y());
    if (scroll) s = std::make_pair(scroll->x(), scroll->y());
    CanvasState::Refresh r = m_state.refresh(vp, action, amount, a, s);
    // On error the bars and renderer keep their last geometry.
    if (r.error) {
        m_state.applying = false;
        if (onError) onError(*r.error);
        return;
    }
    if (!r.geometry) return;
    const ViewGeometry& g = *r.geometry;
    // Scroll bars in whole view units; the renderer keeps the exact offset.
    m_state.applying = true;
    const auto place = [](QScrollBar* bar, double document, double extent, double offset) {
        // With document 1800 and extent 800 the maximum is 1000. The epsilon keeps a sum like
        // 1000.0000000002 from rounding up to 1001. A document smaller than the view gives 0.
        const int maximum = std::max(0, int(std::ceil(document - extent - 1e-9)));
        bar->setRange(0, maximum);
        bar->setPageStep(std::max(1, int(extent)));
        // For example, a view 800 units wide steps by 40.
        bar->setSingleStep(std::max(1, int(extent / 20)));
        // setValue calls scrollContentsBy, which returns early while `applying` is set.
        bar->setValue(std::clamp(int(std::lround(offset)), 0, maximum));
    };
    place(horizontalScrollBar(), g.document[0], vp.width, g.scroll[0]);
    place(verticalScrollBar(), g.document[1], vp.height, g.scroll[1]);
    m_state.applying = false;
    m_renderer->update(g, m_state.stretch(), m_state.linked());
    if (r.notify) {
        const uint64_t revision = r.notify->first;
        const ViewState state = r.notify->second;
        // Queued, so onState runs outside this call. A newer refresh makes the revision stale and
        // suppresses this report.
        QMetaObject::invokeMethod(
            this,
            [this, revision, state] {
                if (m_state.isCurrent(revision) && onState) onState(state);
            },
            Qt::QueuedConnection);
    }
}

void AstroCanvasView::scheduleLayout() {
    // Coalesced and run from the event loop: showing or hiding a scroll bar
    // resizes the viewport again while the scroll bars are being placed.
    if (m_layoutPending) return;
    m_layoutPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is cleared before refresh, so a resize caused by that refresh queues one
            // more layout.
            m_layoutPending = false;
            refresh({}, 0, {}, {});
        },
        Qt::QueuedConnection);
}

void AstroCanvasView::scrollContentsBy(int, int) {
    // The picture is drawn at the scroll offset by the renderer; nothing is
    // scrolled by copying pixels.
    if (m_state.applying) return;
    // A scroll the user made: the bar values become the requested offset.
    refresh({}, 0, {}, QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value()));
}

bool AstroCanvasView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::Resize:
            scheduleLayout();
            return false;  // the GL widget resizes its own framebuffer
        case QEvent::Paint:
            return false;  // and paints itself
        case QEvent::Leave:
            // Clears the pixel read-out when the pointer leaves.
            if (onPixel) onPixel(std::nullopt);
            return false;
        case QEvent::NativeGesture: {
            auto* gesture = static_cast<QNativeGestureEvent*>(event);
            if (gesture->gestureType() == Qt::ZoomNativeGesture && m_state.info()) {
                // exp turns the gesture's value into a factor: 0.1 zooms by about 1.105, and -0.1
                // undoes it.
                refresh("zoom", std::exp(gesture->value()), gesture->position(), {});
                return true;
            }
            return false;
        }
        default:
            return QAbstractScrollArea::viewportEvent(event);
    }
}

bool AstroCanvasView::event(QEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    // A change of pixel ratio needs new geometry. Older Qt has no such event; screen changes are
    // caught in showEvent.
    if (event->type() == QEvent::DevicePixelRatioChange) scheduleLayout();
#endif
    return QAbstractScrollArea::event(event);
}

void AstroCanvasView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // The filter is installed only while shown. UniqueConnection keeps repeated shows from
    // connecting twice.
    qApp->installEventFilter(this);
    if (QWindow* w = window()->windowHandle())
        connect(w, &QWindow::screenChanged, this, &AstroCanvasView::scheduleLayout,
                Qt::UniqueConnection);
    scheduleLayout();
}

void AstroCanvasView::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    QAbstractScrollArea::hideEvent(event);
}

void AstroCanvasView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) return;
    m_dragging = true;
    m_dragStart = event->position();  // the viewport does not move
    // The drag measures from the whole-unit bar values at press time.
    m_scrollStart = QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    viewport()->setCursor(Qt::ClosedHandCursor);
}

void AstroCanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) {
        samplePixel(event->position());
        return;
    }
    // The picture follows the pointer.
    const QPointF delta = event->position() - m_dragStart;
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    // For example, start 300 and a pointer moved 40 right gives 260, clamped to the bar's range.
    const int x = std::clamp(int(std::lround(m_scrollStart.x() - delta.x())), 0, h->maximum());
    const int y = std::clamp(int(std::lround(m_scrollStart.y() - delta.y())), 0, v->maximum());
    if (x == h->value() && y == v->value()) return;
    // Both setValue calls are kept from refreshing on their own; one refresh below then takes both
    // values.
    m_state.applying = true;
    h->setValue(x);
    v->setValue(y);
    m_state.applying = false;
    refresh({}, 0, {}, QPointF(x, y));
}

void AstroCanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_dragging = false;
    viewport()->setCursor(Qt::OpenHandCursor);
}

void AstroCanvasView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) refresh("toggle", 0, {}, {});
}

void AstroCanvasView::wheelEvent(QWheelEvent* event) {
    // Without image info the event is left for the parent.
    if (!m_state.info()) {
        event->ignore();
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods & Qt::ControlModifier;
    // Touchpads report pixel deltas (and scroll phases); wheels report
    // notches of 120 eighths of a degree.
    const bool precise = !event->pixelDelta().isNull();
    // One notch (120) gives dy 1.0. Pixel deltas are used as they are.
    const double dy = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
    const bool gesture = event->phase() != Qt::NoScrollPhase || precise;
    // Ctrl always zooms, and so does a plain mouse wheel. Touchpad or phased scrolling and Shift
    // without Ctrl scroll. So does a purely horizontal delta (dy 0).
    if (dy == 0 || (!control && (gesture || (mods & Qt::ShiftModifier)))) {
        if ((mods & Qt::ShiftModifier) && event->angleDelta().x() == 0) {
            // Shift turns the wheel sideways.
            QScrollBar* h = horizontalScrollBar();
            // For one notch with a single step of 40, this moves 120 units left.
            h->setValue(h->value() - int(std::lround(dy * (precise ? 1 : h->singleStep() * 3))));
            event->accept();
            return;
        }
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    // A notch gives exp(0.1), about 1.105. A 50-pixel swipe gives exp(0.6), about 1.82. The clamp
    // caps one event at a factor of exp(2), about 7.39.
    const double f = std::clamp(dy * (precise ? 0.012 : 0.1), -2.0, 2.0);
    refresh("zoom", std::exp(f), event->position(), {});
    event->accept();
}

void AstroCanvasView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        // Arrow keys navigate images first, even with no image shown.
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (onNavigate) onNavigate(+1);
            return;
        case Qt::Key_Left:
        case Qt::Key_Up:
            if (onNavigate) onNavigate(-1);
            return;
        default:
            break;
    }
    // Zoom keys apply only when the state has image info; anything else goes to the base class.
    if (m_state.info()) {
        if (auto command = ViewerInput::keyboard(*event)) {
            runCommand(*command);
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool AstroCanvasView::monitors(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only widgets of this view's window count, and only while that window is active.
    if (!widget || widget->window() != window() || !window()->isActiveWindow()) return false;
    // A dialog or sheet in front of the window keeps its keys.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return false;
    // Keys pass through while no image is shown or the view is hidden.
    return m_state.info() && isVisible();
}

bool AstroCanvasView::eventFilter(QObject* watched, QEvent* event) {
    // The window-wide shortcut monitor: zoom keys work wherever the focus
    // is in this window.
    if (event->type() == QEvent::KeyPress && watched != this && monitors(watched)) {
        if (auto command = ViewerInput::keyboard(*static_cast<QKeyEvent*>(event))) {
            runCommand(*command);
            return true;
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void AstroCanvasView::samplePixel(QPointF viewportPoint) {
    const std::optional<ViewGeometry>& g = m_state.geometry();
    // acceptSample throttles reads by time in seconds.
    if (!m_image || !g || !m_state.acceptSample(double(m_uptime.nsecsElapsed()) / 1e9)) return;
    const std::optional<std::pair<uint32_t, uint32_t>> p =
        m_state.pixelAt(viewportPoint.x() + g->scroll[0], viewportPoint.y() + g->scroll[1]);
    if (!p) {
        if (onPixel) onPixel(std::nullopt);
        return;
    }
    std::vector<float> values;
    try {
        values = m_image->pixel(p->first, p->second);
    } catch (const std::exception&) {
        return;  // the previous read-out stays
    }
    if (onPixel) onPixel(pixelText(p->first, p->second, values, m_image->info().channels));
}

}  // namespace sorvel::kit
