// The inspector's histogram: bin counts drawn on a logarithmic scale as one
// filled outline from the lower-left to the lower-right corner.
// Thread-safety: a main-thread widget; histogramPath is a pure function.
#pragma once

#include <QPainterPath>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace sorvel::viewer {

// The outline of `counts` in a W×H rectangle: from (0, H) through one point
// per bin, bin i at x = W·i / max(n − 1, 1) and y = H·(1 − log(1 + count) /
// log(1 + max)), to (W, H), closed. Empty when every count is 0.
QPainterPath histogramPath(const std::vector<uint32_t>& counts, QSizeF size);

class InspectorHistogram : public QWidget {
    Q_OBJECT
public:
    static constexpr int histogramHeight = 52;

    explicit InspectorHistogram(QWidget* parent = nullptr);
    void setValues(std::vector<uint32_t> counts);
    const std::vector<uint32_t>& values() const { return m_values; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<uint32_t> m_values;
};

}  // namespace sorvel::viewer
