// Exporting the shown image from a window: the save dialog with its options
// accessory (format, depth, appearance, a note), the background run of the
// kit's ImageExporter with progress and cancellation through the model's
// export fields, the completion notices, and the dialog that lets the user
// choose how to treat an integer export refused for its range.
// Thread-safety: main thread only, except the export itself, which runs on
// the global thread pool and shares only the cancellation token; progress
// and completion come back as queued calls that hold the flow weakly.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "kit/exporter.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace sorvel::viewer {

class ViewerModel;

// The accessory's rules without widgets: what each control shows for the
// options being edited, and how each control change alters them.
class ExportAccessoryState {
public:
    explicit ExportAccessoryState(const kit::ExportOptions& options) : m_options(options) {}
    const kit::ExportOptions& options() const { return m_options; }

    // A new format: the range policy back to reject, depth and appearance
    // to the format's defaults (TIFF 16-bit off, FITS float off, PNG 16-bit
    // on, JPEG 8-bit on).
    void setFormat(kit::ExportFormat format);
    void setDepth(kit::ExportDepth depth);
    void setAppearance(bool on);

    // FITS and JPEG have a fixed depth: no depth row.
    bool depthVisible() const;
    // The check box exists only for TIFF.
    bool appearanceVisible() const;
    bool appearanceEnabled() const { return appearanceVisible(); }
    QString note() const;
    QString extension() const;

private:
    kit::ExportOptions m_options;
};

// The proposed file name: `base`'s name without its extension, "-export"
// only when no URL was suggested, then the format's extension.
QString proposedExportName(const std::filesystem::path& base, bool suggested,
                           kit::ExportFormat format);
// `name` with its extension (if any) replaced by the format's.
QString replaceExtension(const QString& name, kit::ExportFormat format);

// The options panel inside the save dialog (480 x 146).
class ExportAccessory : public QWidget {
    Q_OBJECT
public:
    explicit ExportAccessory(const kit::ExportOptions& options, QWidget* parent = nullptr);
    const kit::ExportOptions& options() const { return m_state.options(); }
    // Called after the format changed.
    std::function<void()> onFormat;

    void refresh();
    void formatChanged();
    void depthChanged();
    void appearanceChanged();

    QComboBox* format() const { return m_format; }
    QComboBox* depth() const { return m_depth; }
    QCheckBox* appearanceButton() const { return m_appearance; }
    QLabel* note() const { return m_note; }
    QLabel* depthLabel() const { return m_depthLabel; }

private:
    ExportAccessoryState m_state;
    QComboBox* m_format;
    QComboBox* m_depth;
    QLabel* m_depthLabel;
    QCheckBox* m_appearance;
    QLabel* m_note;
};

// The range dialog's buttons, in order, and what each choice leads to.
enum class RangeChoice { useFloatTiff, mapRange, clip, cancel };
struct RangeOutcome {
    enum class Action { none, startExport, presentExport };
    Action action = Action::none;
    kit::ExportOptions options;
    std::filesystem::path destination;  // startExport: where; presentExport: the suggestion
};
RangeOutcome resolveRangeChoice(RangeChoice choice, const kit::ExportRangeError& error,
                                const std::filesystem::path& destination,
                                const kit::ExportOptions& options);
QString rangeInformativeText(const kit::ExportRangeError& error);

// The export operations of one window's model.
class ExportFlow : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPanelTitle = "Export Image";
    static constexpr const char* kRangeMessage = "Choose how to export this image’s range";

    explicit ExportFlow(ViewerModel& model, QObject* parent = nullptr);

    // The export step run on the pool; the default calls the kit's
    // ImageExporter. Replaceable for tests.
    using ExportFunction = std::function<void(const kit::AstroImage&, const std::filesystem::path&,
                                              const kit::ExportOptions&, const kit::Cancellation&,
                                              const std::function<void(double)>&)>;
    void setExportFunction(ExportFunction function) { m_run = std::move(function); }

    // The Export command: nothing without a full-resolution image or while
    // an export runs; otherwise the save dialog with the default options.
    void exportPanel();
    kit::ExportOptions defaultOptions() const;
    // The save dialog (window-modal on the model's window); on "Export",
    // startExport with the accessory's options as they are then.
    void presentExport(const kit::AstroImagePtr& image, const kit::ExportOptions& options,
                       const std::optional<std::filesystem::path>& suggested);
    void startExport(const kit::AstroImagePtr& image, const std::filesystem::path& destination,
                     const kit::ExportOptions& options);
    void resolveExportRange(const kit::ExportRangeError& error, const kit::AstroImagePtr& image,
                            const std::filesystem::path& destination,
                            const kit::ExportOptions& options);

    // The dialogs while they are shown (tests, screenshots).
    QFileDialog* panel() const { return m_panel; }
    ExportAccessory* accessory() const { return m_accessory; }
    QMessageBox* rangeDialog() const { return m_range; }

signals:
    // An export ended (any outcome), after the model's fields were set.
    void finished();

private:
    ViewerModel& m_model;
    ExportFunction m_run;
    QPointer<QFileDialog> m_panel;
    QPointer<ExportAccessory> m_accessory;
    QPointer<QMessageBox> m_range;
};

}  // namespace sorvel::viewer
