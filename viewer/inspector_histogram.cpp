/*
 * Turns bin counts into one filled log-scale outline and paints it over a faint background.
 * setValues stores new counts and repaints only when they differ from the current ones.
 */
#include "viewer/inspector_histogram.h"

#include "viewer/inspector_style.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace sorvel::viewer {

QPainterPath histogramPath(const std::vector<uint32_t>& counts, QSizeF size) {
    QPainterPath path;
    const uint32_t max = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    const double top = std::log1p(double(max));
    // With no bins, or every count 0, log1p(max) is 0 and an empty path is returned, so nothing is
    // filled.
    if (!(top > 0)) return path;
    const double w = size.width(), h = size.height();
    // Dividing by n − 1 puts the last bin on the right edge, e.g. bin 255 of 256 at x = W; the
    // floor of 2 keeps a single bin at x = 0 rather than dividing by zero.
    const double last = double(std::max<size_t>(counts.size(), 2) - 1);
    path.moveTo(0, h);
    for (size_t i = 0; i < counts.size(); ++i)
        path.lineTo(w * double(i) / last, h * (1 - std::log1p(double(counts[i])) / top));
    path.lineTo(w, h);
    path.closeSubpath();
    return path;
}

InspectorHistogram::InspectorHistogram(QWidget* parent) : QWidget(parent) {
    setFixedHeight(histogramHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Image histogram, logarithmic counts"));
}

void InspectorHistogram::setValues(std::vector<uint32_t> counts) {
    if (counts == m_values) return;
    m_values = std::move(counts);
    update();
}

void InspectorHistogram::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), inspector_style::quaternary(palette(), 0.3));
    QColor fill = inspector_style::secondary(palette());
    // The fill is the secondary colour at 45% of its own alpha.
    fill.setAlphaF(fill.alphaF() * 0.45f);
    p.fillPath(histogramPath(m_values, size()), fill);
}

}  // namespace sorvel::viewer
