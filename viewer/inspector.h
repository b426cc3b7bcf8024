// The inspector pane of a viewer window: a scrolling description of the shown
// image (identity, linearity, stretch mode, observation and equipment facts
// from the header cards, observing site on a map, file facts and warnings,
// the header sheet) above a fixed star-analysis panel with its histogram and
// Measure button. Driven by a plain InspectorContent, so that it shows the
// same thing with or without a window model.
// Thread-safety: main-thread widgets; the text functions are pure.
#pragma once

#include "kit/records.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sorvel::viewer {

class InspectorHeaderSheet;
class InspectorHistogram;
class InspectorSiteMap;
class InspectorSpinner;
class ViewerModel;

// Everything the inspector shows; an absent `info` means no image is shown.
struct InspectorContent {
    std::optional<kit::ImageInfo> info;
    std::optional<kit::FileEntry> selected;
    kit::ViewState viewState;
    std::optional<kit::ImageAnalysis> analysis;
    bool analyzing = false;
    bool hasFullImage = false;  // the full-resolution image is loaded (Measure)
    bool operator==(const InspectorContent&) const = default;
};

// One looked-up line: a label and the header keys tried in order
// (FITS keywords and XISF property identifiers share the map).
struct HeaderLookup {
    const char* label;
    std::vector<std::string> keys;
};

const std::vector<std::string>& titleKeys();
const std::vector<HeaderLookup>& observationLookups();
const std::vector<HeaderLookup>& equipmentLookups();

using InspectorRow = std::pair<QString, QString>;  // label, value

// The value of the first of `keys` that is present and not empty.
std::optional<std::string> headerField(const kit::ImageInfo& info,
                                       const std::vector<std::string>& keys);
// headerField or "—"; a focal length that reads as a finite number is
// shown without decimals.
QString displayHeaderField(const kit::ImageInfo& info, const std::vector<std::string>& keys);
// The rows of `lookups` that have a value; empty when the section is hidden.
std::vector<InspectorRow> headerSection(const kit::ImageInfo& info,
                                        const std::vector<HeaderLookup>& lookups);
// "—" when absent, else the value with `decimals` decimals and `suffix`.
QString metricText(std::optional<double> value, int decimals, const QString& suffix);
// Stars, FWHM, HFD, Eccentricity, Background, Noise σ.
std::vector<InspectorRow> analysisRows(const kit::ImageAnalysis& analysis);
// A file size in decimal units: "Zero KB", "512 bytes", "18 KB", "4.2 MB", "1.25 GB".
QString fileSizeText(uint64_t bytes);
// The identity block's lines for a shown image.
QString factsLine(const kit::ImageInfo& info);
QString linearityText(const kit::ImageInfo& info);
QString titleText(const kit::ImageInfo& info, const std::optional<kit::FileEntry>& selected);
QString siteText(double latitude, double longitude);

class Inspector : public QWidget {
    Q_OBJECT
public:
    explicit Inspector(QWidget* parent = nullptr);
    ~Inspector() override;

    void show(const InspectorContent& content);
    const InspectorContent& content() const { return m_content; }

    // Follows `model` (null: none): refreshes when its selection, image,
    // view state or analysis change, and Measure calls model->measure().
    void bind(ViewerModel* model);
    // What the inspector shows for the model's current state.
    static InspectorContent contentOf(const ViewerModel& model);

    // Opens or closes the header sheet (only while an image is shown).
    void setShowHeaders(bool show);
    bool showHeaders() const { return m_showHeaders; }
    InspectorHeaderSheet* headerSheet() const;

    using QWidget::show;

signals:
    // The Measure button was pressed.
    void measureRequested();

private:
    struct Section {
        QWidget* box = nullptr;
        QVBoxLayout* rows = nullptr;
    };
    QWidget* buildUpper();
    QWidget* buildAnalysis();
    Section makeSection(const QString& title, QVBoxLayout* into, const char* name);
    void fillRows(QVBoxLayout* layout, const std::vector<InspectorRow>& rows, int spacing);
    void refreshUpper();
    void refreshAnalysis();

    InspectorContent m_content;
    bool m_shownOnce = false;
    bool m_showHeaders = false;

    QLabel* m_format = nullptr;
    QLabel* m_emptyText = nullptr;
    QWidget* m_identity = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_facts = nullptr;
    QLabel* m_linearity = nullptr;
    QLabel* m_stretch = nullptr;
    Section m_observation, m_equipment;
    QWidget* m_site = nullptr;
    InspectorSiteMap* m_map = nullptr;
    QLabel* m_siteCoordinates = nullptr;
    QWidget* m_fileBlock = nullptr;
    QVBoxLayout* m_fileRows = nullptr;
    QWidget* m_warnings = nullptr;

    InspectorSpinner* m_spinner = nullptr;
    QWidget* m_analysisRows = nullptr;
    QLabel* m_analysisText = nullptr;
    InspectorHistogram* m_histogram = nullptr;
    QWidget* m_histogramFooter = nullptr;
    QLabel* m_distribution = nullptr;
    QPushButton* m_measure = nullptr;

    QPointer<InspectorHeaderSheet> m_sheet;
    QPointer<ViewerModel> m_model;
    QMetaObject::Connection m_measureConnection;
};

}  // namespace sorvel::viewer
