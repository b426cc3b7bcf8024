// The inspector's histogram outline on a logarithmic scale.
#include "viewer/inspector_histogram.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

namespace sorvel::viewer {
namespace {

std::vector<QPointF> corners(const QPainterPath& path) {
    std::vector<QPointF> points;
    for (int i = 0; i < path.elementCount(); ++i) points.emplace_back(path.elementAt(i));
    return points;
}

TEST(InspectorHistogram, NothingIsDrawnWithoutCounts) {
    EXPECT_TRUE(histogramPath({}, QSizeF(100, 52)).isEmpty());
    EXPECT_TRUE(histogramPath({0, 0, 0, 0}, QSizeF(100, 52)).isEmpty());
}

TEST(InspectorHistogram, CountsAreLogarithmic) {
    // log(1 + 9) is half of log(1 + 99): a count of 9 reaches half height.
    // The first bin's point, (0, 50), coincides with the start.
    const auto points = corners(histogramPath({0, 9, 99, 0, 9}, QSizeF(200, 50)));
    const std::vector<QPointF> want{{0, 50},   {50, 25},  {100, 0}, {150, 50},
                                    {200, 25}, {200, 50}, {0, 50}};
    ASSERT_EQ(points.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(points[i].x(), want[i].x(), 1e-9) << i;
        EXPECT_NEAR(points[i].y(), want[i].y(), 1e-9) << i;
    }
}

TEST(InspectorHistogram, SingleBinFillsTheTriangle) {
    const QPainterPath path = histogramPath({7}, QSizeF(80, 40));
    const auto points = corners(path);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0], QPointF(0, 40));
    EXPECT_EQ(points[1], QPointF(0, 0));
    EXPECT_EQ(points[2], QPointF(80, 40));
    // Drawn: inside the triangle near the left edge, empty near the top right.
    QImage image(80, 40, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.fillPath(path, Qt::black);
    p.end();
    EXPECT_EQ(image.pixelColor(5, 30), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(70, 5), QColor(Qt::white));
}

TEST(InspectorHistogram, WidgetKeepsItsHeightAndAccessibleName) {
    InspectorHistogram histogram;
    histogram.setValues({1, 2, 3});
    histogram.resize(300, 200);
    EXPECT_EQ(histogram.height(), InspectorHistogram::histogramHeight);
    EXPECT_EQ(histogram.accessibleName(), "Image histogram, logarithmic counts");
    EXPECT_FALSE(histogram.grab().isNull());
}

}  // namespace
}  // namespace sorvel::viewer
