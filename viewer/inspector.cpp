/*
 * Builds the inspector pane: a scrolling upper part with the image's title, facts, header-derived
 * observation and equipment rows, observing site, file details and warnings, and below it a fixed
 * analysis panel with spinner, metrics, histogram and Measure button. show() takes an
 * InspectorContent snapshot, skips the redraw when only zoom or pan differ, and rebuilds the
 * visible rows through refreshUpper and refreshAnalysis. bind() connects a ViewerModel so each of
 * its signals builds a fresh snapshot with contentOf, and forwards the Measure button to the
 * model. The header sheet is created on first request and reused afterwards.
 */
#include "viewer/inspector.h"

#include "viewer/inspector_header_sheet.h"
#include "viewer/inspector_histogram.h"
#include "viewer/inspector_site_map.h"
#include "viewer/inspector_style.h"
#include "viewer/viewer_model.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvel::viewer {

using inspector_style::TextStyle;

// Header keys tried in order for the title; the first non-empty value wins.
const std::vector<std::string>& titleKeys() {
    static const std::vector<std::string> keys{"OBJECT", "Observation:Object:Name"};
    return keys;
}

// Each row pairs a label with keys in order of preference; headerSection keeps this row order and
// drops rows that have no value.
const std::vector<HeaderLookup>& observationLookups() {
    static const std::vector<HeaderLookup> rows{
        {"Captured (UTC)", {"DATE-OBS", "Observation:Time:Start"}},
        {"Exposure (s)", {"EXPTIME", "EXPOSURE", "Instrument:ExposureTime"}},
        {"Filter", {"FILTER", "Instrument:Filter:Name"}},
        {"Right ascension", {"OBJCTRA", "RA", "Observation:Center:RA"}},
        {"Declination", {"OBJCTDEC", "DEC", "Observation:Center:Dec"}},
        {"Observer", {"OBSERVER", "Observer"}},
    };
    return rows;
}

const std::vector<HeaderLookup>& equipmentLookups() {
    static const std::vector<HeaderLookup> rows{
        {"Telescope", {"TELESCOP", "Instrument:Telescope:Name"}},
        {"Camera", {"INSTRUME", "Instrument:Camera:Name"}},
        {"Focal length (mm)", {"FOCALLEN"}},
        {"Focal ratio", {"FOCRATIO"}},
        {"Pixel size (µm)", {"XPIXSZ", "PIXSIZE1", "Instrument:Sensor:XPixelSize"}},
        {"Gain", {"GAIN"}},
        {"Temperature (°C)", {"CCD-TEMP", "Instrument:Sensor:Temperature"}},
        {"Binning", {"XBINNING", "Instrument:Camera:XBinning"}},
    };
    return rows;
}

// Scans the keys in order and returns the first field that exists and is non-empty, so an empty
// value counts as absent and a later key may still supply it; nullopt when none does.
std::optional<std::string> headerField(const kit::ImageInfo& info,
                                       const std::vector<std::string>& keys) {
    const auto& fields = info.metadata.fields;
    for (const auto& key : keys) {
        auto it = fields.find(key);
        if (it != fields.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// "—" when no key has a value. A key list containing FOCALLEN is rounded to a whole number when it
// parses as finite, e.g. "500.4" shows as "500"; text that does not parse is shown unchanged.
QString displayHeaderField(const kit::ImageInfo& info, const std::vector<std::string>& keys) {
    const auto value = headerField(info, keys);
    if (!value) return QStringLiteral("—");
    const QString text = QString::fromStdString(*value);
    if (std::find(keys.begin(), keys.end(), "FOCALLEN") != keys.end()) {
        bool ok = false;
        const double mm = text.toDouble(&ok);
        if (ok && std::isfinite(mm)) return QString::asprintf("%.0f", mm);
    }
    return text;
}

// Rows are made only for lookups that have a value, so the "—" of displayHeaderField never appears
// here; an image without any of the keys yields an empty vector and its section is hidden.
std::vector<InspectorRow> headerSection(const kit::ImageInfo& info,
                                        const std::vector<HeaderLookup>& lookups) {
    std::vector<InspectorRow> rows;
    for (const auto& lookup : lookups)
        if (headerField(info, lookup.keys))
            rows.emplace_back(QString::fromUtf8(lookup.label),
                              displayHeaderField(info, lookup.keys));
    return rows;
}

// An absent value shows "—"; otherwise fixed decimals plus suffix, e.g. 2.456 with 2 decimals and
// " px" gives "2.46 px".
QString metricText(std::optional<double> value, int decimals, const QString& suffix) {
    if (!value) return QStringLiteral("—");
    return QString::asprintf("%.*f", decimals, *value) + suffix;
}

// opt widens the optional floats to the optional double metricText takes. A capped star count is
// marked with "+", e.g. "500+"; background and noise use significant digits rather than fixed
// decimals.
std::vector<InspectorRow> analysisRows(const kit::ImageAnalysis& a) {
    auto opt = [](const std::optional<float>& v) {
        return v ? std::optional<double>(*v) : std::nullopt;
    };
    return {
        {QStringLiteral("Stars"), QString::number(a.stars) + (a.capped ? "+" : "")},
        {QStringLiteral("FWHM"), metricText(opt(a.fwhm), 2, QStringLiteral(" px"))},
        {QStringLiteral("HFD"), metricText(opt(a.hfd), 2, QStringLiteral(" px"))},
        {QStringLiteral("Eccentricity"), metricText(opt(a.eccentricity), 3, {})},
        {QStringLiteral("Background"), QString::asprintf("%.5g", double(a.background))},
        {QStringLiteral("Noise σ"), QString::asprintf("%.4g", double(a.noise))},
    };
}

// Worked examples: 1,234,567 bytes gives 1234.567 KB, at least 999.5, so 1.234567 MB with one
// decimal, "1.2 MB"; 999,600 bytes gives 999.6 KB, so 0.9996 MB, printed "1.0", trimmed to "1 MB".
// The 999.5 threshold keeps rounding from printing "1000 KB"; unit stops at EB.
QString fileSizeText(uint64_t bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
    // Decimal units as file managers show them: whole kilobytes, one
    // decimal for megabytes, two beyond; trailing zeros dropped.
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    while (value >= 999.5 && unit < 5) value /= 1000, ++unit;
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    QString text = QString::asprintf("%.*f", decimals, value);
    // Zeros are trimmed only after a decimal point, so "120 KB" keeps its zero.
    if (text.contains('.')) {
        while (text.endsWith('0')) text.chop(1);
        if (text.endsWith('.')) text.chop(1);
    }
    return text + ' ' + units[unit];
}

// Yields text such as "4144 × 2822 · <sample type> · RGB"; any channel count other than 3 reads as
// Monochrome.
QString factsLine(const kit::ImageInfo& info) {
    return QString::asprintf("%u", info.width) + QStringLiteral(" × ") +
           QString::asprintf("%u", info.height) + QStringLiteral(" · ") +
           QString::fromStdString(info.sampleType) + QStringLiteral(" · ") +
           (info.channels == 3 ? QStringLiteral("RGB") : QStringLiteral("Monochrome"));
}

// Detected linearity wins; otherwise a header hint that is present and false gives "Nonlinear",
// and an absent or true hint gives "Likely nonlinear".
QString linearityText(const kit::ImageInfo& info) {
    if (info.display.likelyLinear) return QStringLiteral("Likely linear");
    if (info.metadata.linearHint && !*info.metadata.linearHint) return QStringLiteral("Nonlinear");
    return QStringLiteral("Likely nonlinear");
}

// Falls back from the header title to the selected entry's name, then to "Image".
QString titleText(const kit::ImageInfo& info, const std::optional<kit::FileEntry>& selected) {
    if (auto title = headerField(info, titleKeys())) return QString::fromStdString(*title);
    if (selected) return QString::fromStdString(selected->name);
    return QStringLiteral("Image");
}

QString siteText(double latitude, double longitude) {
    return QString::asprintf("%.5f°, %.5f°", latitude, longitude);
}

// The mini spinning indicator of the analysis header.
class InspectorSpinner : public QWidget {
public:
    // Twelve spokes; the timer advances the bright spoke every 80 ms and runs only while the
    // widget is shown.
    explicit InspectorSpinner(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(14, 14);
        m_timer.setInterval(80);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 12;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        QColor c = palette().color(QPalette::WindowText);
        for (int i = 0; i < 12; ++i) {
            // Spoke i gets alpha 0.15 + 0.85 × ((i + 12 − step) mod 12) / 11: at step 0 spoke 11
            // is fully opaque and spoke 0 faintest; each step moves the brightest spoke on by one
            // 30° position.
            c.setAlphaF(0.15f + 0.85f * float((i + 12 - m_step) % 12) / 11.f);
            p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
            // Drawn pointing up from radius 3.2 to 6 around the centre, inside the 14 × 14 box;
            // the rotation after it places the next spoke.
            p.drawLine(QPointF(0, -3.2), QPointF(0, -6));
            p.rotate(30);
        }
    }

private:
    QTimer m_timer;
    int m_step = 0;
};

namespace {

// Plain text, so header values are never read as rich text; secondary labels take the style's
// muted colour from the palette.
QLabel* styledLabel(const QString& text, TextStyle style, bool secondary = false) {
    auto* label = new QLabel(text);
    label->setFont(inspector_style::textFont(style));
    label->setTextFormat(Qt::PlainText);
    if (secondary) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, inspector_style::secondary(pal));
        label->setPalette(pal);
    }
    return label;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

QVBoxLayout* stack(QWidget* owner, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

// Each row gets object names ("row:" plus the label, "label", "value") so its parts can be found
// by name; the label stays at its natural width and the value takes the rest.
QWidget* rowWidget(const QString& label, const QString& value) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("row:") + label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* name = styledLabel(label, TextStyle::Row, true);
    name->setObjectName(QStringLiteral("label"));
    auto* text = styledLabel(value, TextStyle::Row);
    text->setObjectName(QStringLiteral("value"));
    text->setAlignment(Qt::AlignRight | Qt::AlignTop);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The value takes the rest of the line. A wrapping label asks its layout
    // for more height than it uses, so only values too long for a line of
    // the pane wrap.
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    text->setMinimumWidth(1);
    // Only values longer than 32 characters may wrap, which keeps short values on one line.
    text->setWordWrap(value.size() > 32);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addSpacing(4);
    layout->addWidget(text, 1, Qt::AlignTop);
    return row;
}

// Takes items from the front until the layout is empty, deleting each widget (with its children)
// and the layout item itself.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

// The upper part scrolls vertically only, with the horizontal bar off so its content fits the pane
// width; the analysis panel sits below the divider outside the scroll area, so it stays in view.
Inspector::Inspector(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("inspector"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(buildUpper());
    layout->addWidget(scroll, 1);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addWidget(buildAnalysis());

    // The first show() always refreshes, which sets the empty-state visibility of every block.
    show(InspectorContent{});
}

// The sheet is created on the window rather than on the inspector, so the inspector deletes it
// itself.
Inspector::~Inspector() {
    delete m_sheet;
}

InspectorHeaderSheet* Inspector::headerSheet() const {
    return m_sheet;
}

// Creates every widget once and keeps pointers to them; refreshUpper later fills and hides them
// instead of rebuilding the structure.
QWidget* Inspector::buildUpper() {
    auto* upper = new QWidget;
    auto* layout = stack(upper, 18, 16);

    auto* header = new QHBoxLayout;
    header->addWidget(styledLabel(tr("Image Information"), TextStyle::Headline));
    header->addStretch(1);
    m_format = styledLabel({}, TextStyle::Caption, true);
    m_format->setObjectName(QStringLiteral("format"));
    header->addWidget(m_format);
    layout->addLayout(header);

    m_emptyText =
        styledLabel(tr("Observation and equipment details appear here when an image is open."),
                    TextStyle::Callout, true);
    m_emptyText->setObjectName(QStringLiteral("emptyText"));
    m_emptyText->setWordWrap(true);
    m_emptyText->setContentsMargins(0, 6, 0, 0);
    layout->addWidget(m_emptyText);

    m_identity = new QWidget;
    m_identity->setObjectName(QStringLiteral("identity"));
    auto* identity = stack(m_identity, 7);
    m_title = styledLabel({}, TextStyle::Title3);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setWordWrap(true);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The title may wrap but is capped at three lines of its font plus 2 px.
    m_title->setMaximumHeight(QFontMetrics(m_title->font()).lineSpacing() * 3 + 2);
    m_facts = styledLabel({}, TextStyle::Caption, true);
    m_facts->setObjectName(QStringLiteral("facts"));
    m_linearity = styledLabel({}, TextStyle::Caption);
    m_linearity->setObjectName(QStringLiteral("linearity"));
    m_stretch = styledLabel({}, TextStyle::Caption, true);
    m_stretch->setObjectName(QStringLiteral("stretchMode"));
    for (QWidget* w : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_facts),
                       static_cast<QWidget*>(m_linearity), static_cast<QWidget*>(m_stretch)})
        identity->addWidget(w);
    layout->addWidget(m_identity);

    m_observation = makeSection(tr("Observation"), layout, "section:Observation");
    m_equipment = makeSection(tr("Equipment"), layout, "section:Equipment");

    m_site = new QWidget;
    m_site->setObjectName(QStringLiteral("site"));
    auto* site = stack(m_site, 9);
    auto* siteTitle = styledLabel(tr("Observing Site"), TextStyle::Subheadline);
    QFont bold = siteTitle->font();
    bold.setWeight(QFont::DemiBold);
    siteTitle->setFont(bold);
    site->addWidget(siteTitle);
    m_map = new InspectorSiteMap;
    site->addWidget(m_map);
    m_siteCoordinates = styledLabel({}, TextStyle::Caption, true);
    m_siteCoordinates->setObjectName(QStringLiteral("siteCoordinates"));
    m_siteCoordinates->setTextInteractionFlags(Qt::TextSelectableByMouse);
    site->addWidget(m_siteCoordinates);
    layout->addWidget(m_site);

    m_fileBlock = new QWidget;
    m_fileBlock->setObjectName(QStringLiteral("fileBlock"));
    auto* file = stack(m_fileBlock, 8);
    auto* rows = new QWidget;
    m_fileRows = stack(rows, 8);
    file->addWidget(rows);
    auto* headers = new QPushButton(tr("All Headers…"));
    headers->setObjectName(QStringLiteral("allHeaders"));
    headers->setFont(inspector_style::textFont(TextStyle::Subheadline));
    // setShowHeaders does nothing while no image information is shown.
    connect(headers, &QPushButton::clicked, this, [this] { setShowHeaders(true); });
    file->addWidget(headers, 0, Qt::AlignLeft);
    layout->addWidget(m_fileBlock);

    m_warnings = new QWidget;
    m_warnings->setObjectName(QStringLiteral("warnings"));
    // The layout created here is reached later through m_warnings->layout() when warnings are
    // rebuilt.
    stack(m_warnings, 6);
    layout->addWidget(m_warnings);
    layout->addStretch(1);
    return upper;
}

// A section is a box holding a bold heading and an inner rows widget; fillRows replaces the rows'
// content, and the box is appended to `into`.
Inspector::Section Inspector::makeSection(const QString& title, QVBoxLayout* into,
                                          const char* name) {
    Section section;
    section.box = new QWidget;
    section.box->setObjectName(QString::fromUtf8(name));
    auto* layout = stack(section.box, 9);
    auto* heading = styledLabel(title, TextStyle::Subheadline);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* rows = new QWidget;
    section.rows = stack(rows, 9);
    layout->addWidget(rows);
    into->addWidget(section.box);
    return section;
}

QWidget* Inspector::buildAnalysis() {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("analysisPanel"));
    auto* layout = stack(panel, 10, 16);

    auto* header = new QHBoxLayout;
    header->addWidget(styledLabel(tr("Image Analysis"), TextStyle::Headline));
    header->addStretch(1);
    m_spinner = new InspectorSpinner;
    m_spinner->setObjectName(QStringLiteral("analyzing"));
    header->addWidget(m_spinner);
    layout->addLayout(header);

    m_analysisRows = new QWidget;
    m_analysisRows->setObjectName(QStringLiteral("analysisRows"));
    stack(m_analysisRows, 10);
    layout->addWidget(m_analysisRows);

    m_analysisText = styledLabel({}, TextStyle::Callout, true);
    m_analysisText->setObjectName(QStringLiteral("analysisText"));
    m_analysisText->setWordWrap(true);
    layout->addWidget(m_analysisText);

    m_histogram = new InspectorHistogram;
    layout->addWidget(m_histogram);

    m_histogramFooter = new QWidget;
    auto* footer = new QHBoxLayout(m_histogramFooter);
    footer->setContentsMargins(0, 0, 0, 0);
    m_distribution = styledLabel({}, TextStyle::Caption, true);
    m_distribution->setObjectName(QStringLiteral("distribution"));
    footer->addWidget(m_distribution);
    footer->addStretch(1);
    m_measure = new QPushButton(tr("Measure"));
    m_measure->setObjectName(QStringLiteral("measure"));
    m_measure->setFont(inspector_style::textFont(TextStyle::Subheadline));
    connect(m_measure, &QPushButton::clicked, this, &Inspector::measureRequested);
    footer->addWidget(m_measure);
    layout->addWidget(m_histogramFooter);
    return panel;
}

// Every call deletes the previous row widgets and builds new ones from `rows`.
void Inspector::fillRows(QVBoxLayout* layout, const std::vector<InspectorRow>& rows, int spacing) {
    clearLayout(layout);
    layout->setSpacing(spacing);
    for (const auto& [label, value] : rows) layout->addWidget(rowWidget(label, value));
}

void Inspector::show(const InspectorContent& content) {
    // Only the linked switch of the view state is shown: zooming and
    // panning change nothing here.
    const bool same = [&] {
        InspectorContent a = m_content, b = content;
        a.viewState = b.viewState = {};
        return a == b && m_content.viewState.linked == content.viewState.linked;
    }();
    const bool first = !m_shownOnce;
    m_shownOnce = true;
    m_content = content;
    // The first call refreshes even when the content equals the default.
    if (same && !first) return;
    refreshUpper();
    refreshAnalysis();
    // Without an image the header sheet is closed; with one, an existing sheet receives the new
    // information even when it is not open.
    if (!m_content.info) setShowHeaders(false);
    if (m_sheet && m_content.info) m_sheet->setInfo(*m_content.info);
}

void Inspector::refreshUpper() {
    // Without information only the format is cleared and the empty text shown; every other block
    // is hidden and nothing else is filled.
    const bool shown = m_content.info.has_value();
    m_format->setText(shown ? QString::fromStdString(m_content.info->format) : QString());
    m_emptyText->setHidden(shown);
    for (QWidget* w :
         {m_identity, m_observation.box, m_equipment.box, m_site, m_fileBlock, m_warnings})
        w->setHidden(!shown);
    if (!shown) return;
    const kit::ImageInfo& info = *m_content.info;

    m_title->setText(titleText(info, m_content.selected));
    m_facts->setText(factsLine(info));
    m_linearity->setText(linearityText(info));
    m_linearity->setToolTip(QString::fromStdString(info.display.detection));
    setLabelColor(m_linearity, info.display.likelyLinear ? inspector_style::accent(palette())
                                                         : inspector_style::secondary(palette()));
    // The stretch line applies only to three-channel images.
    m_stretch->setHidden(info.channels != 3);
    m_stretch->setText(m_content.viewState.linked ? tr("Stretch: linked RGB")
                                                  : tr("Stretch: unlinked RGB"));

    const auto observation = headerSection(info, observationLookups());
    fillRows(m_observation.rows, observation, 9);
    m_observation.box->setHidden(observation.empty());
    const auto equipment = headerSection(info, equipmentLookups());
    fillRows(m_equipment.rows, equipment, 9);
    m_equipment.box->setHidden(equipment.empty());

    const auto& meta = info.metadata;
    // The site block needs both latitude and longitude; with one missing it stays hidden and the
    // map keeps its last site.
    const bool hasSite = meta.latitude && meta.longitude;
    m_site->setHidden(!hasSite);
    if (hasSite) {
        m_map->setSite(*meta.latitude, *meta.longitude);
        m_siteCoordinates->setText(siteText(*meta.latitude, *meta.longitude));
    }

    // Size and compression are always listed; the Bayer pattern only when the metadata has one.
    std::vector<InspectorRow> fileRows{
        {tr("File size"), fileSizeText(info.fileBytes)},
        {tr("Compression"), QString::fromStdString(info.compression)},
    };
    if (meta.bayer) fileRows.emplace_back(tr("Bayer pattern"), QString::fromStdString(*meta.bayer));
    fillRows(m_fileRows, fileRows, 8);

    clearLayout(m_warnings->layout());
    for (const auto& warning : info.warnings) {
        auto* line = styledLabel(QString::fromStdString(warning), TextStyle::Caption, true);
        line->setObjectName(QStringLiteral("warning"));
        line->setWordWrap(true);
        m_warnings->layout()->addWidget(line);
    }
    m_warnings->setHidden(info.warnings.empty());
}

void Inspector::refreshAnalysis() {
    const bool shown = m_content.info.has_value();
    // Rows show only with an analysis result, the text only without one; the text prefers
    // "Measuring" over the no-image and on-demand messages.
    m_spinner->setVisible(m_content.analyzing);
    m_analysisRows->setHidden(!m_content.analysis);
    if (m_content.analysis)
        fillRows(static_cast<QVBoxLayout*>(m_analysisRows->layout()),
                 analysisRows(*m_content.analysis), 10);
    m_analysisText->setHidden(m_content.analysis.has_value());
    m_analysisText->setText(m_content.analyzing ? tr("Measuring stars…")
                            : !shown ? tr("Open an image to inspect its stars and background.")
                                     : tr("Analysis is available on demand."));
    m_histogram->setHidden(!shown);
    m_histogramFooter->setHidden(!shown);
    if (!shown) return;
    m_histogram->setValues(m_content.info->display.histogram);
    m_distribution->setText(m_content.info->channels == 3 ? tr("Green channel distribution")
                                                          : tr("Pixel distribution"));
    // Measuring needs the fully decoded image and is blocked while an analysis is running.
    m_measure->setEnabled(m_content.hasFullImage && !m_content.analyzing);
}

// Gathers the model's current state into one snapshot, which show() compares with the last one.
InspectorContent Inspector::contentOf(const ViewerModel& model) {
    InspectorContent content;
    content.info = model.imageInfo();
    content.selected = model.selected();
    content.viewState = model.viewState();
    content.analysis = model.analysis();
    content.analyzing = model.analyzing();
    content.hasFullImage = model.image() != nullptr;
    return content;
}

void Inspector::bind(ViewerModel* model) {
    // Drops every connection from the old model to this inspector and the forwarded Measure
    // signal, so a rebound inspector neither follows nor drives the previous model; a null model
    // shows the empty state.
    if (m_model) disconnect(m_model, nullptr, this, nullptr);
    disconnect(m_measureConnection);
    m_model = model;
    if (!model) {
        show(InspectorContent{});
        return;
    }
    // Checks m_model again, since a queued signal may arrive after bind(nullptr).
    const auto refresh = [this] {
        if (m_model) show(contentOf(*m_model));
    };
    // Not changed(): it also fires for every pixel read-out.
    for (auto signal :
         {&ViewerModel::filesChanged, &ViewerModel::selectionChanged, &ViewerModel::imageChanged,
          &ViewerModel::viewStateChanged, &ViewerModel::analysisChanged})
        connect(model, signal, this, refresh);
    m_measureConnection = connect(this, &Inspector::measureRequested, model, &ViewerModel::measure);
    refresh();
}

void Inspector::setShowHeaders(bool show) {
    // Showing is forced off without image information; an unchanged request does nothing.
    show = show && m_content.info.has_value();
    if (show == m_showHeaders) return;
    m_showHeaders = show;
    if (!show) {
        if (m_sheet) m_sheet->close();
        return;
    }
    if (!m_sheet) {
        // Created on first use; its finished signal resets the flag, so a sheet the user closed
        // can be opened again.
        m_sheet = new InspectorHeaderSheet(window());
        connect(m_sheet, &QDialog::finished, this, [this] { m_showHeaders = false; });
    }
    m_sheet->setInfo(*m_content.info);
    // QDialog::open shows the sheet window-modally and returns at once.
    m_sheet->open();
}

}  // namespace sorvel::viewer
