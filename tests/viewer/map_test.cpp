// The site map: the shoreline data of the installed gmt-gshhg package, its
// failure on a missing or foreign file, and the view centred on the site with
// a span of 5 degrees that pans and zooms.
#include "viewer/inspector_site_map.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace sorvel::viewer {
namespace {

const std::filesystem::path kData = "/usr/share/gmt-gshhg";

// The distance in degrees from (lon, lat) to the nearest point of a line.
double nearest(const MapLines& map, double lon, double lat, bool border) {
    double best = 1e9;
    for (const auto& line : map.lines) {
        if (line.border != border) continue;
        for (const auto& p : line.points)
            best = std::min(best, std::hypot(p.x() - lon, p.y() - lat));
    }
    return best;
}

TEST(SiteMap, ShorelinesAndBordersComeFromThePackage) {
    const MapLines shores = MapLines::loadShorelines(kData / "binned_GSHHS_l.nc");
    ASSERT_EQ(shores.error, "");
    ASSERT_GT(shores.lines.size(), 1000u);
    // Places on a shore, longitudes east of Greenwich in [0, 360).
    struct Place {
        const char* name;
        double lon, lat;
    };
    const Place shore[] = {{"Dover", 1.32, 51.12},
                           {"Cape Town", 18.42, -33.92},
                           {"Cape Horn", 360 - 67.27, -55.98},
                           {"Lake Geneva, Vevey", 6.84, 46.46}};
    for (const auto& p : shore) EXPECT_LT(nearest(shores, p.lon, p.lat, false), 0.15) << p.name;
    // Bern lies some 60 km from any water body of this resolution.
    EXPECT_GT(nearest(shores, 7.45, 46.95, false), 0.2);
    for (const auto& line : shores.lines) {
        const QRectF& b = line.bounds;
        ASSERT_TRUE(b.left() >= 0 && b.right() <= 360 && b.top() >= -90 && b.bottom() <= 90);
    }

    const MapLines borders = MapLines::loadBorders(kData / "binned_border_l.nc");
    ASSERT_EQ(borders.error, "");
    // Basel sits on the border of Switzerland, France and Germany.
    EXPECT_LT(nearest(borders, 7.59, 47.59, true), 0.1);
}

TEST(SiteMap, MissingOrForeignFilesGiveAnErrorAndNoLines) {
    QTemporaryDir dir;
    const std::filesystem::path foreign = dir.filePath("not-netcdf.nc").toStdString();
    std::ofstream(foreign) << "SIMPLE  =                    T";
    for (const auto& path :
         {std::filesystem::path(dir.filePath("missing.nc").toStdString()), foreign}) {
        const MapLines map = MapLines::loadShorelines(path);
        EXPECT_TRUE(map.lines.empty());
        EXPECT_TRUE(map.error.starts_with("Cannot read the map data")) << map.error;
    }
    // A file of the other kind lacks the segment table.
    const MapLines swapped = MapLines::loadShorelines(kData / "binned_border_l.nc");
    EXPECT_TRUE(swapped.lines.empty());
    EXPECT_FALSE(swapped.error.empty());
}

TEST(SiteMap, CentredOnTheSiteWithFiveDegreesThenPansAndZooms) {
    InspectorSiteMap map;
    map.setLines(std::make_shared<MapLines>());  // graticule and marker only
    map.resize(280, InspectorSiteMap::mapHeight);
    map.setSite(46.86678, 7.4653);
    EXPECT_NEAR(map.centerLatitude(), 46.86678, 1e-9);
    EXPECT_DOUBLE_EQ(map.centerLongitude(), 7.4653);
    // Wider than high: the 5 degrees of latitude fill the height.
    const double north = 46.86678 + 2.5, south = 46.86678 - 2.5;
    const double perUnit = map.height() / (mercatorY(north) - mercatorY(south));
    EXPECT_NEAR(map.spanLongitude(), map.width() / perUnit, 1e-9);
    EXPECT_GT(map.spanLongitude(), 5.0);

    // The marker is drawn at the centre.
    const QImage shot = map.grab().toImage();
    const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_GT(centre.red(), 150);
    EXPECT_LT(centre.green(), 100);

    const double span = map.spanLongitude();
    QWheelEvent in(QPointF(140, 70), map.mapToGlobal(QPointF(140, 70)), {}, QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&map, &in);
    EXPECT_NEAR(map.spanLongitude(), span / 1.25, 1e-9);
    EXPECT_NEAR(map.centerLongitude(), 7.4653, 1e-9);  // zoomed about the centre

    // Dragging 50 px to the right moves the view west.
    const double before = map.centerLongitude(), step = map.spanLongitude() / map.width();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 70), map.mapToGlobal(QPointF(100, 70)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, QPointF(150, 70), map.mapToGlobal(QPointF(150, 70)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(150, 70),
                        map.mapToGlobal(QPointF(150, 70)), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&map, &press);
    QApplication::sendEvent(&map, &move);
    QApplication::sendEvent(&map, &release);
    EXPECT_NEAR(map.centerLongitude(), before - 50 * step, 1e-9);

    // New coordinates forget the pan and zoom; the same ones keep them.
    map.setSite(46.86678, 7.4653);
    EXPECT_NEAR(map.centerLongitude(), before - 50 * step, 1e-9);
    map.setSite(-30.1, 289.2);
    EXPECT_NEAR(map.centerLatitude(), -30.1, 1e-9);
    EXPECT_NEAR(map.spanLongitude(),
                map.width() * (mercatorY(-27.6) - mercatorY(-32.6)) / map.height(), 1e-9);
}

TEST(SiteMap, TheSharedMapArrivesFromItsQueue) {
    auto map = MapLines::sharedIfLoaded();
    for (int i = 0; i < 400 && !map; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        map = MapLines::sharedIfLoaded();
    }
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->error, "");
    const auto borders = std::count_if(map->lines.begin(), map->lines.end(),
                                       [](const auto& line) { return line.border; });
    EXPECT_GT(borders, 100);
    EXPECT_GT(map->lines.size() - size_t(borders), 1000u);
}

}  // namespace
}  // namespace sorvel::viewer
