// The inspector's offline map of the observing site: shorelines and national
// borders read from the binned GSHHG netCDF files of the gmt-gshhg packages,
// drawn with QPainter in a Mercator projection; pan by dragging, zoom with the
// wheel, no controls and no network. Without the data files the map shows its
// graticule and the site marker only.
// Thread-safety: MapLines is immutable after loading and shared read-only;
// the widget is a main-thread object.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::viewer {

// Polylines in degrees: x is the longitude in [0, 360], y the latitude.
// A shoreline crossing a data bin is cut at the bin's edge, so the lines are
// open; they are drawn, not filled.
struct MapLines {
    struct Line {
        std::vector<QPointF> points;
        QRectF bounds;  // in degrees, same axes as the points
        bool border = false;
    };
    std::vector<Line> lines;
    std::string error;  // why nothing was loaded; empty on success

    // Reads the shorelines of a binned GSHHG file (levels 1 and 2: sea and
    // lake shores) or the national borders of a binned border file (level
    // 1). A missing or malformed file gives no lines and an error text.
    static MapLines loadShorelines(const std::filesystem::path& file);
    static MapLines loadBorders(const std::filesystem::path& file);

    // The process's map: the low-resolution shorelines and borders from
    // SORVEL_GSHHG_DIR or the Debian package's folder. The first call starts
    // reading them on a queue of their own; null until they are read.
    static std::shared_ptr<const MapLines> sharedIfLoaded();
};

// Mercator ordinate of a latitude in degrees, in degrees-equivalent units so
// that one degree of longitude at the equator is one unit.
double mercatorY(double latitudeDeg);

class InspectorSiteMap : public QWidget {
    Q_OBJECT
public:
    static constexpr int mapHeight = 140;
    static constexpr double initialSpanDeg = 5.0;

    explicit InspectorSiteMap(QWidget* parent = nullptr);

    // Centres the map on the site with the initial span; a change of
    // coordinates forgets any pan and zoom.
    void setSite(double latitudeDeg, double longitudeDeg);
    // Uses `lines` instead of the shared map (tests).
    void setLines(std::shared_ptr<const MapLines> lines);

    double centerLatitude() const;
    double centerLongitude() const { return m_centerLon; }
    // Degrees of longitude across the widget's width.
    double spanLongitude() const;

    QSize sizeHint() const override { return {280, mapHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    // Widget position of a longitude/latitude, the longitude unwrapped to
    // the copy nearest the centre.
    QPointF project(double lonDeg, double latDeg) const;
    void fitSpan();

    double m_siteLat = 0, m_siteLon = 0;
    double m_centerLon = 0, m_centerY = 0;  // centre: longitude, Mercator ordinate
    double m_pixelsPerUnit = 0;             // 0: fit the span on the next paint
    std::shared_ptr<const MapLines> m_lines;
    QPoint m_dragFrom;
    bool m_dragging = false;
};

}  // namespace sorvel::viewer
