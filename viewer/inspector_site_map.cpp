/*
 * Draws a small pannable, zoomable Mercator map centred on an observing site, with shore and
 * border lines read from binned netCDF files. sharedIfLoaded reads both files once on a serial
 * background queue and publishes one shared MapLines under a mutex; paint events poll it every 50
 * ms until it appears. The view is a centre longitude, a centre in Mercator degrees and a
 * pixels-per-degree scale; setSite clears the scale to 0 and fitSpan derives it lazily from the
 * widget size on the next paint, span query or wheel event. Dragging pans and the wheel zooms
 * about the pointer.
 */
#include "viewer/inspector_site_map.h"

#include "kit/serial_queue.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWheelEvent>

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>

namespace sorvel::viewer {
namespace {

constexpr double kMaxLatitude = 85.0;  // Mercator grows without bound at the poles
// Used when the environment variable SORVEL_GSHHG_DIR is unset or empty.
constexpr const char* kDefaultDataDir = "/usr/share/gmt-gshhg";

// An id of -1 marks a file that was never opened, so nothing is closed.
struct NcCloser {
    int id = -1;
    ~NcCloser() {
        if (id >= 0) nc_close(id);
    }
};

// One netCDF file of the binned layout: square bins numbered row by row from
// the north-west corner, each holding segments of points stored as 16-bit
// offsets from the bin's south-west corner.
class BinnedFile {
public:
    explicit BinnedFile(const std::filesystem::path& file) {
        int status = nc_open(file.c_str(), NC_NOWRITE, &m_nc.id);
        if (status != NC_NOERR) {
            // Back to -1 so the closer leaves alone a handle that was never opened.
            m_nc.id = -1;
            fail(status);
        }
    }
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // The first value of a one-dimensional variable, or 0 when it is missing or unreadable;
    // readBins rejects 0 for both of its bin sizes.
    int scalar(const char* name) {
        auto v = ints(name);
        return v.empty() ? 0 : v.front();
    }
    // Accepts only one-dimensional variables, other ranks failing as NC_EINVAL. Any failure
    // records the error and returns empty, and once an error is recorded every later read returns
    // empty at once.
    std::vector<int> ints(const char* name) {
        std::vector<int> out;
        if (!ok()) return out;
        int var = 0, dims = 0, dim[NC_MAX_VAR_DIMS];
        size_t length = 0;
        int status = nc_inq_varid(m_nc.id, name, &var);
        if (status == NC_NOERR) status = nc_inq_varndims(m_nc.id, var, &dims);
        if (status == NC_NOERR && dims != 1) status = NC_EINVAL;
        if (status == NC_NOERR) status = nc_inq_vardimid(m_nc.id, var, dim);
        if (status == NC_NOERR) status = nc_inq_dimlen(m_nc.id, dim[0], &length);
        if (status == NC_NOERR) {
            out.resize(length);
            status = nc_get_var_int(m_nc.id, var, out.data());
        }
        if (status != NC_NOERR) {
            fail(status, name);
            out.clear();
        }
        return out;
    }

private:
    void fail(int status, const char* what = nullptr) {
        // Only the first error is kept, so the message names the first variable that failed.
        if (!m_error.empty()) return;
        m_error = std::string("Cannot read the map data") +
                  (what ? std::string(" (") + what + ")" : "") + ": " + nc_strerror(status);
    }
    NcCloser m_nc;
    std::string m_error;
};

// Turns the bins of `file` into lines; `keep(segment)` decides per segment,
// `count(segment)` gives its number of points.
template <class Keep, class Count>
MapLines readBins(BinnedFile& file, bool border, Keep keep, Count count) {
    MapLines map;
    const int binMinutes = file.scalar("Bin_size_in_minutes");
    const int binsAcross = file.scalar("N_bins_in_360_longitude_range");
    const auto firstSegment = file.ints("Id_of_first_segment_in_a_bin");
    const auto segmentsInBin = file.ints("N_segments_in_a_bin");
    const auto firstPoint = file.ints("Id_of_first_point_in_a_segment");
    const auto dx = file.ints("Relative_longitude_from_SW_corner_of_bin");
    const auto dy = file.ints("Relative_latitude_from_SW_corner_of_bin");
    if (!file.ok()) {
        map.error = file.error();
        return map;
    }
    // Zero bin sizes would break the bin division below, and the segment tables, like the two
    // offset tables, must be the same length to be indexed together.
    if (binMinutes <= 0 || binsAcross <= 0 || segmentsInBin.size() != firstSegment.size() ||
        dx.size() != dy.size()) {
        map.error = "Cannot read the map data: inconsistent bin tables";
        return map;
    }
    const double binDeg = binMinutes / 60.0;
    // Offsets span 0 to 65535 across one bin, so with 30-minute bins one step is 0.5° / 65535,
    // about 7.6e-6°.
    const double unit = binDeg / 65535.0;
    for (size_t bin = 0; bin < firstSegment.size(); ++bin) {
        const double west = double(bin % binsAcross) * binDeg;
        // With 720 bins of 0.5° across, bin 721 has west = 1 × 0.5 = 0.5° and south = 90 − 2 × 0.5
        // = 89°.
        const double south = 90.0 - double(bin / binsAcross + 1) * binDeg;
        for (int k = 0; k < segmentsInBin[bin]; ++k) {
            const long s = long(firstSegment[bin]) + k;
            // A segment id outside the point table, or one rejected by keep, is skipped instead of
            // failing the whole map.
            if (s < 0 || size_t(s) >= firstPoint.size() || !keep(size_t(s))) continue;
            const long n = count(size_t(s));
            const long p0 = firstPoint[size_t(s)];
            // Lines of fewer than two points are not drawn, and a point range running past the
            // offset tables is dropped.
            if (n < 2 || p0 < 0 || size_t(p0) + size_t(n) > dx.size()) continue;
            MapLines::Line line;
            line.border = border;
            line.points.reserve(size_t(n));
            for (long i = p0; i < p0 + n; ++i) {
                // Offsets are unsigned 16-bit values stored as signed shorts.
                const double x = west + double(uint16_t(dx[size_t(i)])) * unit;
                const double y = south + double(uint16_t(dy[size_t(i)])) * unit;
                line.points.emplace_back(x, y);
            }
            // Per-line bounds let paintEvent reject lines outside the view without projecting
            // their points.
            double x0 = 360, x1 = -360, y0 = 90, y1 = -90;
            for (const auto& p : line.points) {
                x0 = std::min(x0, p.x()), x1 = std::max(x1, p.x());
                y0 = std::min(y0, p.y()), y1 = std::max(y1, p.y());
            }
            // y0 is the minimum latitude, so in this rect top() is the southern edge and bottom()
            // the northern one.
            line.bounds = QRectF(QPointF(x0, y0), QPointF(x1, y1));
            map.lines.push_back(std::move(line));
        }
    }
    return map;
}

}  // namespace

MapLines MapLines::loadShorelines(const std::filesystem::path& path) {
    BinnedFile file(path);
    // One packed word per segment: point count above bit 9, level in bits 6-8.
    const auto info = file.ints("Embedded_npts_levels_exit_entry_for_a_segment");
    const auto antarctic = file.ints("Embedded_ANT_flag");
    return readBins(
        file, false,
        [&](size_t s) {
            if (s >= info.size()) return false;
            // Point count and level come from one word, e.g. (40 << 9) | (2 << 6) gives 40 points
            // at level 2.
            const int level = (info[s] >> 6) & 7;
            // Antarctica comes twice, as ice front and as grounding line;
            // the ice front is its visible edge.
            if (s < antarctic.size() && antarctic[s] == 2) return false;
            // Only segments of levels 1 and 2 are kept.
            return level == 1 || level == 2;
        },
        [&](size_t s) { return long(uint32_t(info[s]) >> 9); });
}

MapLines MapLines::loadBorders(const std::filesystem::path& path) {
    BinnedFile file(path);
    const auto points = file.ints("N_points_for_a_segment");
    const auto level = file.ints("Hierarchial_level_of_a_segment");
    return readBins(
        file, true,
        [&](size_t s) { return s < level.size() && s < points.size() && level[s] == 1; },
        [&](size_t s) { return long(uint16_t(points[s])); });
}

// Returns null until the background read has finished, then the same shared map to every caller.
std::shared_ptr<const MapLines> MapLines::sharedIfLoaded() {
    static std::mutex lock;
    static std::shared_ptr<const MapLines> loaded;
    // Made after the two above, so destroyed (and joined) before them. The
    // read takes a few tens of milliseconds that the main thread does not wait.
    static kit::SerialQueue queue("org.sorvel.viewer.map");
    static std::once_flag started;
    // The first call, from whichever thread, posts the load exactly once.
    std::call_once(started, [] {
        queue.post([] {
            const char* env = std::getenv("SORVEL_GSHHG_DIR");
            const std::filesystem::path dir = env && *env ? env : kDefaultDataDir;
            auto all = std::make_shared<MapLines>(loadShorelines(dir / "binned_GSHHS_l.nc"));
            MapLines borders = loadBorders(dir / "binned_border_l.nc");
            for (auto& line : borders.lines) all->lines.push_back(std::move(line));
            // The lock covers only the pointer assignment, so a reader gets either null or the
            // finished map.
            std::scoped_lock done(lock);
            loaded = std::move(all);
        });
    });
    std::scoped_lock hold(lock);
    return loaded;
}

// Mercator y in degree units, ln(tan(45° + φ/2)) × 180/π, close to the latitude near the equator;
// 60° gives about 75.5, and the ±85° clamp caps y at about ±179.4.
double mercatorY(double latitudeDeg) {
    const double phi =
        std::clamp(latitudeDeg, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180;
    return std::log(std::tan(std::numbers::pi / 4 + phi / 2)) * 180 / std::numbers::pi;
}

namespace {
// Inverse of mercatorY: latitude = atan(sinh(y)), in degrees.
double latitudeOf(double mercator) {
    return std::atan(std::sinh(mercator * std::numbers::pi / 180)) * 180 / std::numbers::pi;
}
}  // namespace

InspectorSiteMap::InspectorSiteMap(QWidget* parent) : QWidget(parent) {
    setFixedHeight(mapHeight);
    setMinimumWidth(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::OpenHandCursor);
    setAccessibleName(tr("Observing site"));
}

void InspectorSiteMap::setSite(double latitudeDeg, double longitudeDeg) {
    // Once the scale is known a repeat of the same site returns early, keeping the user's pan and
    // zoom; a new site recentres the view and clears the scale for fitSpan.
    if (m_pixelsPerUnit > 0 && latitudeDeg == m_siteLat && longitudeDeg == m_siteLon) return;
    m_siteLat = latitudeDeg;
    m_siteLon = longitudeDeg;
    m_centerLon = longitudeDeg;
    m_centerY = mercatorY(latitudeDeg);
    m_pixelsPerUnit = 0;
    update();
}

void InspectorSiteMap::setLines(std::shared_ptr<const MapLines> lines) {
    m_lines = std::move(lines);
    update();
}

double InspectorSiteMap::centerLatitude() const {
    return latitudeOf(m_centerY);
}

double InspectorSiteMap::spanLongitude() const {
    // Fits the scale first so the span is meaningful before the first paint.
    const_cast<InspectorSiteMap*>(this)->fitSpan();
    return width() / m_pixelsPerUnit;
}

void InspectorSiteMap::fitSpan() {
    // Returns when a scale exists, or when the widget has no width yet, in which case a later call
    // tries again.
    if (m_pixelsPerUnit > 0 || width() <= 0) return;
    // The span of 5 degrees in latitude and in longitude must both fit.
    const double half = initialSpanDeg / 2;
    const double spanY = mercatorY(m_siteLat + half) - mercatorY(m_siteLat - half);
    // E.g. with a 5° span at latitude 0, spanY is about 5, so a 300 × 150 widget gets min(60, 30)
    // = 30 pixels per degree; the 1e-6 floor avoids dividing by zero.
    m_pixelsPerUnit = std::min(width() / initialSpanDeg, height() / std::max(spanY, 1e-6));
}

QPointF InspectorSiteMap::project(double lonDeg, double latDeg) const {
    // remainder wraps the difference into [−180, 180], so longitude 179 with centre −179 gives
    // dLon = −2 and is drawn just left of centre.
    double dLon = std::remainder(lonDeg - m_centerLon, 360.0);
    return {width() / 2.0 + dLon * m_pixelsPerUnit,
            height() / 2.0 - (mercatorY(latDeg) - m_centerY) * m_pixelsPerUnit};
}

void InspectorSiteMap::paintEvent(QPaintEvent*) {
    fitSpan();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    // Clipping to a rounded rectangle keeps lines and labels inside the 6-pixel corners.
    p.setClipPath(clip);

    // The shores are open lines, so land and water cannot be told apart by
    // colour: a neutral ground with blue shores.
    const QColor ground(0xef, 0xed, 0xe6), coast(0x2f, 0x6f, 0xb0), border(0x8c, 0x84, 0x78);
    p.fillRect(rect(), ground);

    // Visible window in degrees of longitude around the centre and latitude.
    const double halfLon = width() / 2.0 / m_pixelsPerUnit;
    const double north = latitudeOf(m_centerY + height() / 2.0 / m_pixelsPerUnit);
    const double south = latitudeOf(m_centerY - height() / 2.0 / m_pixelsPerUnit);

    // Graticule: a step that gives a few lines across the view.
    const double steps[] = {0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 45, 90};
    double step = 90;
    for (double s : steps)
        if (2 * halfLon / s <= 6) {
            step = s;
            break;
        }
    p.setPen(QPen(QColor(0, 0, 0, 28), 1));
    // Starts at the multiple of step at or west of the left edge.
    for (double lon = std::floor((m_centerLon - halfLon) / step) * step;
         lon <= m_centerLon + halfLon; lon += step) {
        const double x = project(lon, 0).x();
        p.drawLine(QPointF(x, 0), QPointF(x, height()));
    }
    for (double lat = std::floor(south / step) * step; lat <= north; lat += step) {
        const double y = project(m_centerLon, lat).y();
        p.drawLine(QPointF(0, y), QPointF(width(), y));
    }

    // Fetched lazily and then kept for every later paint.
    if (!m_lines) m_lines = MapLines::sharedIfLoaded();
    // Until the shared map has been read, look again shortly.
    if (!m_lines) QTimer::singleShot(50, this, qOverload<>(&QWidget::update));
    // A static empty map lets the drawing loop run unchanged while nothing is loaded.
    static const MapLines none;
    const MapLines& map = m_lines ? *m_lines : none;
    const QPen coastPen(coast, 1.2), borderPen(border, 0.8, Qt::DashLine);
    for (const auto& line : map.lines) {
        // Latitude cull using the bounds' southern top() and northern bottom().
        if (line.bounds.bottom() < south || line.bounds.top() > north) continue;
        // Longitudes in [0, 360]: try the copies left and right of the centre.
        for (double shift : {-360.0, 0.0, 360.0}) {
            const double west = line.bounds.left() + shift, east = line.bounds.right() + shift;
            // Each shifted copy is culled on its own longitude range.
            if (east < m_centerLon - halfLon || west > m_centerLon + halfLon) continue;
            QPolygonF poly;
            poly.reserve(qsizetype(line.points.size()));
            for (const auto& pt : line.points)
                poly << QPointF(width() / 2.0 + (pt.x() + shift - m_centerLon) * m_pixelsPerUnit,
                                height() / 2.0 - (mercatorY(pt.y()) - m_centerY) * m_pixelsPerUnit);
            p.setPen(line.border ? borderPen : coastPen);
            p.drawPolyline(poly);
        }
    }

    // The site marker with its label.
    const QPointF site = project(m_siteLon, m_siteLat);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(QColor(0xd9, 0x3a, 0x2b));
    p.drawEllipse(site, 5, 5);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const QString label = tr("Observing site");
    const QRectF text = QFontMetricsF(f).boundingRect(label).adjusted(-4, -2, 4, 2);
    // The label is centred under the marker, its top 9 pixels below the marker's centre, clear of
    // the 5-pixel dot.
    QRectF box(site.x() - text.width() / 2, site.y() + 9, text.width(), text.height());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawRoundedRect(box, 4, 4);
    p.setPen(QColor(0x20, 0x20, 0x20));
    p.drawText(box, Qt::AlignCenter, label);
}

void InspectorSiteMap::mousePressEvent(QMouseEvent* e) {
    // Other buttons go to the base class so they are not taken as a drag.
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    m_dragging = true;
    m_dragFrom = e->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
}

void InspectorSiteMap::mouseMoveEvent(QMouseEvent* e) {
    // Ignored until the scale is known, because pixel deltas are divided by it.
    if (!m_dragging || m_pixelsPerUnit <= 0) return;
    const QPoint now = e->position().toPoint();
    const QPoint d = now - m_dragFrom;
    m_dragFrom = now;
    // Dragging right moves the centre west, so the map follows the pointer; longitude wraps into
    // [−180, 180].
    m_centerLon = std::remainder(m_centerLon - d.x() / m_pixelsPerUnit, 360.0);
    const double limit = mercatorY(kMaxLatitude);
    // The centre stops at ±85°, measured in Mercator units.
    m_centerY = std::clamp(m_centerY + d.y() / m_pixelsPerUnit, -limit, limit);
    update();
}

void InspectorSiteMap::mouseReleaseEvent(QMouseEvent*) {
    m_dragging = false;
    setCursor(Qt::OpenHandCursor);
}

void InspectorSiteMap::wheelEvent(QWheelEvent* e) {
    fitSpan();
    // One notch of 120 units zooms by 1.25; fine-grained wheels give fractional steps.
    const double steps = e->angleDelta().y() / 120.0;
    if (steps == 0) return;
    // Zoom about the pointer, between the whole world and about 50 m a pixel.
    const double minScale = width() / 360.0, maxScale = 2000.0;
    const double scale = std::clamp(m_pixelsPerUnit * std::pow(1.25, steps), minScale, maxScale);
    const QPointF at = e->position() - QPointF(width() / 2.0, height() / 2.0);
    // Keeps the point under the pointer still: its position is taken at the old scale and the
    // centre moved for the new one, e.g. 100 px right of centre at 30 px/° gives 3.33°, and at
    // 37.5 px/° the centre becomes 3.33 − 2.67 = 0.67°.
    const double lonAt = m_centerLon + at.x() / m_pixelsPerUnit;
    const double yAt = m_centerY - at.y() / m_pixelsPerUnit;
    m_pixelsPerUnit = scale;
    m_centerLon = lonAt - at.x() / scale;
    m_centerY = yAt + at.y() / scale;
    e->accept();
    update();
}

}  // namespace sorvel::viewer
