/*
 * Drives the export of the shown image. ExportAccessoryState holds the options and resets them on
 * each format change. ExportAccessory shows those options inside a widget-based save dialog.
 * ExportFlow presents that dialog, runs the export on the global thread pool and reports the
 * outcome as a notice on the model. An export refused for values outside 0–1 raises a message box;
 * resolveRangeChoice turns the user's choice into options that either restart the export or reopen
 * the dialog with a TIFF name. Only one dialog and one running export are allowed at a time,
 * checked through m_panel and model.exporting(). Worker results reach the main thread through
 * queued calls that first check the flow still exists.
 */
#include "export_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>

#include "viewer/viewer_model.h"

namespace fs = std::filesystem;

namespace sorvel::viewer {

using kit::ExportDepth;
using kit::ExportFormat;
using kit::ExportOptions;
using kit::ExportRangePolicy;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// --- Accessory rules ---

void ExportAccessoryState::setFormat(ExportFormat format) {
    // Every setter drops a remap or clip chosen earlier, so a range decision applies only to the
    // options it was made for. Each format brings its own depth and appearance: TIFF is 16-bit raw
    // data, FITS 32-bit float raw data, PNG 16-bit with appearance, and JPEG 8-bit with
    // appearance.
    m_options.format = format;
    m_options.rangePolicy = ExportRangePolicy::reject();
    switch (format) {
        case ExportFormat::tiff:
            m_options.depth = ExportDepth::uint16;
            m_options.appearance = false;
            break;
        case ExportFormat::fits:
            m_options.depth = ExportDepth::float32;
            m_options.appearance = false;
            break;
        case ExportFormat::png:
            m_options.depth = ExportDepth::uint16;
            m_options.appearance = true;
            break;
        case ExportFormat::jpeg:
            m_options.depth = ExportDepth::uint8;
            m_options.appearance = true;
            break;
    }
}

void ExportAccessoryState::setDepth(ExportDepth depth) {
    m_options.depth = depth;
    m_options.rangePolicy = ExportRangePolicy::reject();
}

void ExportAccessoryState::setAppearance(bool on) {
    m_options.appearance = on;
    m_options.rangePolicy = ExportRangePolicy::reject();
}

// Depth is offered only for TIFF and PNG. FITS and JPEG keep the depth that setFormat gave them.
bool ExportAccessoryState::depthVisible() const {
    return m_options.format == ExportFormat::tiff || m_options.format == ExportFormat::png;
}

// Only TIFF lets the user choose between raw data and appearance. With the checkbox hidden, the
// other formats keep the appearance that setFormat set.
bool ExportAccessoryState::appearanceVisible() const {
    return m_options.format == ExportFormat::tiff;
}

// The note describes what will be written, so for TIFF it follows the appearance flag.
QString ExportAccessoryState::note() const {
    switch (m_options.format) {
        case ExportFormat::tiff:
            return m_options.appearance
                       ? QStringLiteral(
                             "Current display range and stretch · Lossless LZW · "
                             "Original dimensions")
                       : QStringLiteral("Original image data · Lossless LZW · Original dimensions");
        case ExportFormat::fits:
            return QStringLiteral(
                "Original image data · 32-bit floating point · Original dimensions");
        case ExportFormat::png:
            return QStringLiteral("Current appearance · Lossless · Original dimensions");
        case ExportFormat::jpeg:
            return QStringLiteral("Current appearance · Quality 90 · Original dimensions");
    }
    // This is reached only for a value outside the four enumerators.
    return {};
}

QString ExportAccessoryState::extension() const { return qs(kit::fileExtension(m_options.format)); }

// Example: for the base /night/M31.fits, not suggested, the name is "M31-export." plus the
// format's extension. A suggested path, which comes from the range dialog, keeps its own stem.
QString proposedExportName(const fs::path& base, bool suggested, ExportFormat format) {
    QString name = qs(base.stem().string());
    if (!suggested) name += QStringLiteral("-export");
    return name + QLatin1Char('.') + qs(kit::fileExtension(format));
}

// Examples: "a.b.fits" keeps "a.b" and takes the new extension, and "frame" gains one. ".hidden"
// has its dot at 0, so the whole name stays as the stem.
QString replaceExtension(const QString& name, ExportFormat format) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    return stem + QLatin1Char('.') + qs(kit::fileExtension(format));
}

// --- Accessory view ---

ExportAccessory::ExportAccessory(const ExportOptions& options, QWidget* parent)
    : QWidget(parent), m_state(options) {
    setObjectName(QStringLiteral("exportAccessory"));
    setFixedSize(480, 146);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 8, 16, 0);
    grid->setVerticalSpacing(8);
    grid->setHorizontalSpacing(12);

    m_format = new QComboBox(this);
    // The combos are filled in the order of kAllExportFormats and kAllExportDepths, and
    // depthChanged relies on the depth order matching.
    for (ExportFormat f : kit::kAllExportFormats) m_format->addItem(qs(kit::rawValue(f)));
    m_depth = new QComboBox(this);
    for (ExportDepth d : kit::kAllExportDepths) m_depth->addItem(qs(kit::label(d)));
    m_appearance = new QCheckBox(QStringLiteral("Apply current display appearance"), this);
    m_note = new QLabel(this);
    m_note->setWordWrap(true);
    QFont small = m_note->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_note->setFont(small);
    m_note->setForegroundRole(QPalette::PlaceholderText);
    m_depthLabel = new QLabel(QStringLiteral("Depth:"), this);

    grid->addWidget(new QLabel(QStringLiteral("Format:"), this), 0, 0, Qt::AlignRight);
    grid->addWidget(m_format, 0, 1);
    grid->addWidget(m_depthLabel, 1, 0, Qt::AlignRight);
    grid->addWidget(m_depth, 1, 1);
    grid->addWidget(m_appearance, 2, 1);
    grid->addWidget(m_note, 3, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(4, 1);

    // activated fires only on a user's choice, so this initial selection runs no handler.
    m_format->setCurrentText(qs(kit::rawValue(options.format)));
    connect(m_format, &QComboBox::activated, this, &ExportAccessory::formatChanged);
    connect(m_depth, &QComboBox::activated, this, &ExportAccessory::depthChanged);
    connect(m_appearance, &QCheckBox::clicked, this, &ExportAccessory::appearanceChanged);
    refresh();
}

void ExportAccessory::refresh() {
    const ExportOptions& o = m_state.options();
    // The blockers keep the programmatic updates below from emitting the widgets' change signals.
    const QSignalBlocker blockFormat(m_format), blockDepth(m_depth), blockCheck(m_appearance);
    m_format->setCurrentText(qs(kit::rawValue(o.format)));
    m_depth->setCurrentText(qs(kit::label(o.depth)));
    m_depth->setVisible(m_state.depthVisible());
    m_depthLabel->setVisible(m_state.depthVisible());
    m_appearance->setEnabled(m_state.appearanceEnabled());
    m_appearance->setVisible(m_state.appearanceVisible());
    m_appearance->setChecked(o.appearance);
    m_note->setText(m_state.note());
}

void ExportAccessory::formatChanged() {
    // The combo text is mapped back through exportFormatFromRaw. Text naming no format leaves the
    // state unchanged.
    const auto format = kit::exportFormatFromRaw(m_format->currentText().toStdString());
    if (!format) return;
    m_state.setFormat(*format);
    refresh();
    // onFormat, set by presentExport, updates the dialog's filter, its default suffix and the
    // typed name.
    if (onFormat) onFormat();
}

void ExportAccessory::depthChanged() {
    // The combo index indexes kAllExportDepths because both share one order. An index out of range
    // is ignored.
    const int index = m_depth->currentIndex();
    if (index < 0 || index >= int(std::size(kit::kAllExportDepths))) return;
    m_state.setDepth(kit::kAllExportDepths[index]);
}

// The view is refreshed because the TIFF note changes with the appearance flag.
void ExportAccessory::appearanceChanged() {
    m_state.setAppearance(m_appearance->isChecked());
    refresh();
}

// --- Range dialog rules ---

RangeOutcome resolveRangeChoice(RangeChoice choice, const kit::ExportRangeError& error,
                                const fs::path& destination, const ExportOptions& options) {
    // The outcome starts from the refused options and destination. Cancel, and Map without a
    // usable range, return those unchanged with the action left as constructed.
    RangeOutcome out;
    out.options = options;
    out.destination = destination;
    switch (choice) {
        case RangeChoice::useFloatTiff: {
            // If the format was already TIFF, only the depth changes, so the same file is written
            // at once. Otherwise the extension is wrong, so the dialog reopens with, say,
            // /night/M31.png turned into /night/M31.tif.
            const bool wasTiff = options.format == ExportFormat::tiff;
            out.options.format = ExportFormat::tiff;
            out.options.depth = ExportDepth::float32;
            out.options.appearance = false;
            out.options.rangePolicy = ExportRangePolicy::reject();
            if (wasTiff) {
                out.action = RangeOutcome::Action::startExport;
            } else {
                out.action = RangeOutcome::Action::presentExport;
                out.destination = fs::path(destination).replace_extension("tif");
            }
            break;
        }
        case RangeChoice::mapRange:
            // Without a range to remap, this choice changes nothing; its button is also disabled
            // in resolveExportRange.
            if (!error.canRemap()) break;
            out.options.rangePolicy = ExportRangePolicy::remap(error.low(), error.high());
            out.action = RangeOutcome::Action::startExport;
            break;
        case RangeChoice::clip:
            out.options.rangePolicy = ExportRangePolicy::clip();
            out.action = RangeOutcome::Action::startExport;
            break;
        case RangeChoice::cancel:
            break;
    }
    return out;
}

QString rangeInformativeText(const kit::ExportRangeError& error) {
    return qs(error.description()) +
           QStringLiteral(
               "\n\nA 32-bit floating-point TIFF retains the original decoded values. "
               "Mapping changes the brightness scale. Clipping replaces values below 0 "
               "with 0 and above 1 with 1, and replaces undefined samples.");
}

// --- Flow ---

ExportFlow::ExportFlow(ViewerModel& model, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_run([](const kit::AstroImage& image, const fs::path& destination,
               const ExportOptions& options, const kit::Cancellation& cancellation,
               const std::function<void(double)>& progress) {
          // The default runner makes a fresh ImageExporter for each export and runs on a pool
          // thread.
          const kit::ImageExporter exporter;
          exporter.exportImage(image, destination, options, cancellation, progress);
      }) {}

// The defaults are a 16-bit TIFF of the original data, with stretch and the linked flag taken from
// the model's current view.
ExportOptions ExportFlow::defaultOptions() const {
    ExportOptions o;
    o.format = ExportFormat::tiff;
    o.depth = ExportDepth::uint16;
    o.appearance = false;
    o.stretch = m_model.stretchEnabled();
    o.linked = m_model.viewState().linked;
    o.rangePolicy = ExportRangePolicy::reject();
    return o;
}

void ExportFlow::exportPanel() {
    // This does nothing without an image or while an export runs.
    if (!m_model.image() || m_model.exporting()) return;
    presentExport(m_model.image(), defaultOptions(), std::nullopt);
}

void ExportFlow::presentExport(const kit::AstroImagePtr& image, const ExportOptions& options,
                               const std::optional<fs::path>& suggested) {
    if (m_panel) return;  // one dialog at a time
    // A suggested path, given by the range dialog, replaces the image's source as the base for the
    // folder and the file name.
    const fs::path base = suggested ? *suggested : image->sourceUrl();
    auto* panel = new QFileDialog(m_model.window(), QString::fromUtf8(kPanelTitle));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The accessory is inserted into this dialog's own grid layout, and its file-name field is
    // found by object name; both rely on Qt's widget dialog.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
    panel->setDirectory(qs(base.parent_path().string()));
    panel->selectFile(proposedExportName(base, suggested.has_value(), options.format));

    auto* accessory = new ExportAccessory(options, panel);
    // The accessory is added as a new bottom row that spans every column.
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
    QPointer<QFileDialog> weakPanel(panel);
    QPointer<ExportAccessory> weakAccessory(accessory);
    // Weak pointers are used because the dialog deletes itself on close. Switching to another
    // format sets the filter to that format's raw name and extension, and rewrites the typed
    // name's extension to match.
    accessory->onFormat = [weakPanel, weakAccessory] {
        if (!weakPanel || !weakAccessory) return;
        const ExportFormat format = weakAccessory->options().format;
        const QString extension = qs(kit::fileExtension(format));
        weakPanel->setNameFilter(qs(kit::rawValue(format)) + QStringLiteral(" image (*.") +
                                 extension + QLatin1Char(')'));
        weakPanel->setDefaultSuffix(extension);
        if (auto* name = weakPanel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(replaceExtension(name->text(), format));
    };
    // onFormat is called once here so the initial filter and suffix match the starting format.
    accessory->onFormat();
    m_panel = panel;
    m_accessory = accessory;

    // The accessory's options are read at acceptance, so the final format, depth and appearance
    // apply. The first selected file is the destination.
    connect(panel, &QDialog::finished, this, [this, weakPanel, weakAccessory, image](int result) {
        if (result != QDialog::Accepted || !weakPanel || !weakAccessory) return;
        const QStringList chosen = weakPanel->selectedFiles();
        if (chosen.isEmpty()) return;
        startExport(image, fs::path(chosen.front().toStdString()), weakAccessory->options());
    });
    // With a window, open() makes the dialog window-modal. Without one, the dialog blocks the
    // whole application.
    if (m_model.window())
        panel->open();
    else {
        panel->setWindowModality(Qt::ApplicationModal);
        panel->show();
    }
}

void ExportFlow::startExport(const kit::AstroImagePtr& image, const fs::path& destination,
                             const ExportOptions& options) {
    if (m_model.exporting() || !image) return;
    // The token is handed to the model so a cancel from the interface reaches the running
    // exporter. Progress restarts at 0 and an old notice is cleared.
    auto token = std::make_shared<kit::Cancellation>();
    m_model.setExportCancellation(token);
    m_model.setExporting(true);
    m_model.setExportProgress(0);
    m_model.setNotice(std::nullopt);

    // A QPointer lets the queued calls from the worker tell whether the flow was destroyed. The
    // image, destination and options are captured by value for the thread.
    QPointer<ExportFlow> self(this);
    QThreadPool::globalInstance()->start([self, run = m_run, image, destination, options, token] {
        enum class Outcome { success, cancelled, range, failure };
        Outcome outcome = Outcome::success;
        std::string description;
        std::optional<kit::ExportRangeError> rangeError;
        // The specific handlers come first; a general one placed earlier would take any of them
        // derived from std::exception.
        try {
            // Progress is posted to the application object and applied on the main thread, never
            // on the worker. Each posting checks that the flow still exists.
            run(*image, destination, options, *token, [self](double p) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, p] {
                        if (self) self->m_model.setExportProgress(p);
                    },
                    Qt::QueuedConnection);
            });
        } catch (const kit::Cancelled&) {
            outcome = Outcome::cancelled;
        } catch (const kit::ExportRangeError& e) {
            outcome = Outcome::range;
            // The error is kept so the range dialog can be offered on the main thread.
            rangeError.emplace(e);
        } catch (const std::exception& e) {
            outcome = Outcome::failure;
            description = e.what();
        }
        // A failure after a cancel is the cancel's doing; an export that
        // completed before it noticed the cancel has written its file, and
        // saying "cancelled" would hide a file that is there.
        if (token->isCancelled() && outcome == Outcome::failure) outcome = Outcome::cancelled;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, image, destination, options, outcome, description, rangeError] {
                if (!self) return;
                ViewerModel& model = self->m_model;
                // Exporting is cleared before any notice or dialog, so a retry from the range
                // dialog passes startExport's guard.
                model.setExporting(false);
                switch (outcome) {
                    case Outcome::cancelled:
                        model.setNotice("Export cancelled.");
                        break;
                    case Outcome::range:
                        self->resolveExportRange(*rangeError, image, destination, options);
                        break;
                    case Outcome::failure:
                        model.setNotice("Export failed: " + description);
                        break;
                    case Outcome::success:
                        model.setNotice("Exported " + destination.filename().string() + ".");
                        break;
                }
                // finished is emitted for every outcome, including a range refusal whose dialog
                // has just opened.
                emit self->finished();
            },
            Qt::QueuedConnection);
    });
}

void ExportFlow::resolveExportRange(const kit::ExportRangeError& error,
                                    const kit::AstroImagePtr& image, const fs::path& destination,
                                    const ExportOptions& options) {
    auto* box = new QMessageBox(m_model.window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromUtf8(kPanelTitle));
    box->setText(QString::fromUtf8(kRangeMessage));
    box->setInformativeText(rangeInformativeText(error));
    // A button's position i indexes choices. It is stored as the rangeChoice property and looked
    // up in the same order when the button is clicked.
    const RangeChoice choices[4] = {RangeChoice::useFloatTiff, RangeChoice::mapRange,
                                    RangeChoice::clip, RangeChoice::cancel};
    const char* titles[4] = {"Use 32-bit TIFF", "Map Range to 0–1", "Clip to 0–1", "Cancel"};
    for (int i = 0; i < 4; ++i) {
        QPushButton* button =
            box->addButton(QString::fromUtf8(titles[i]),
                           i == 3 ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        button->setProperty("rangeChoice", i);
        // Map is disabled when the error gives no range to map. Use 32-bit TIFF is the default
        // button, and Cancel answers Escape.
        if (choices[i] == RangeChoice::mapRange) button->setEnabled(error.canRemap());
        if (i == 0) box->setDefaultButton(button);
        if (i == 3) box->setEscapeButton(button);
    }
    QPointer<ExportFlow> self(this);
    // A copy is taken because the handler outlives the reference parameter.
    const kit::ExportRangeError copy = error;
    connect(box, &QMessageBox::buttonClicked, this,
            [self, copy, image, destination, options](QAbstractButton* button) {
                if (!self) return;
                const int index = button->property("rangeChoice").toInt();
                const RangeChoice all[4] = {RangeChoice::useFloatTiff, RangeChoice::mapRange,
                                            RangeChoice::clip, RangeChoice::cancel};
                const RangeOutcome out = resolveRangeChoice(all[index], copy, destination, options);
                // Run after the alert has closed, so that a new panel can open.
                QMetaObject::invokeMethod(
                    self,
                    [self, out, image] {
                        if (!self) return;
                        if (out.action == RangeOutcome::Action::startExport)
                            self->startExport(image, out.destination, out.options);
                        else if (out.action == RangeOutcome::Action::presentExport)
                            self->presentExport(image, out.options, out.destination);
                    },
                    Qt::QueuedConnection);
            });
    m_range = box;
    // As with the export dialog, the box is window-modal when there is a window and
    // application-modal without one.
    if (m_model.window())
        box->open();
    else {
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    }
}

}  // namespace sorvel::viewer
