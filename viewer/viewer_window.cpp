/*
 * Assembles one viewer window around a ViewerModel and keeps it in step with that model. A
 * splitter holds the file list, a content column and the inspector. The content column holds the
 * image area, the export and notice bars and a status row. The image area's stacked layout
 * switches between the empty page, the no-canvas label and a lazily created canvas. Toolbar
 * actions, menus, drops and canvas callbacks only call model operations. Every model changed()
 * runs refresh(), which re-reads all published fields and rewrites the widgets. The constructor
 * must build widgets before binding and refreshing; the first show registers the model and
 * bootstraps it, and close flushes it before unregistering.
 */
#include "viewer/viewer_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "kit/canvas/canvas_view.h"
#include "viewer/export_panel.h"
#include "viewer/menus.h"
#include "viewer/settings_dialog.h"
#include "viewer/file_list.h"
#include "viewer/icons/icons.h"
#include "viewer/inspector.h"
#include "viewer/notice_bar.h"
#include "viewer/preferences.h"
#include "viewer/router.h"
#include "viewer/viewer_model.h"

namespace sorvel::viewer {

// Tooltips in the same order as kZoomIds and the label, symbol and slot arrays in buildToolbar;
// they replace the empty text toolbarHelp returns for zoom identifiers.
const char* const kZoomHelp[4] = {"Zoom out (Ctrl+−)", "Actual size (Ctrl+0)",
                                  "Fit to window (Ctrl+1)", "Zoom in (Ctrl++)"};

// Matches the action's object name; any identifier not listed, including the four zoom ids, gets
// an empty string. stretchEnabled affects only the "stretch" text, which refreshNow rewrites on
// every pass from the model's current state.
QString toolbarHelp(const QString& identifier, bool stretchEnabled) {
    if (identifier == QLatin1String("files")) return QStringLiteral("Show or hide the file list");
    if (identifier == QLatin1String("open"))
        return QStringLiteral("Open images or a folder (Ctrl+O)");
    if (identifier == QLatin1String("stretch"))
        return QStringLiteral("Auto Stretch: ") +
               (stretchEnabled ? QStringLiteral("on") : QStringLiteral("off")) +
               QStringLiteral(". Adjust image brightness (Ctrl+Alt+S)");
    if (identifier == QLatin1String("options"))
        return QStringLiteral("Stretch and analysis options");
    if (identifier == QLatin1String("analyze"))
        return QStringLiteral("Measure stars, FWHM, HFD and eccentricity (Ctrl+Alt+A)");
    if (identifier == QLatin1String("inspector"))
        return QStringLiteral("Show or hide metadata and image analysis");
    return {};
}

namespace {

// Splitter positions follow the addWidget order in build(): file list, content, inspector;
// m_savedWidth and setPaneShown index by them.
constexpr int kSidebar = 0, kContent = 1, kInspector = 2;
// Object names of the zoom actions, which action() searches; index i pairs with kZoomHelp[i] and
// the parallel arrays in buildToolbar.
const char* const kZoomIds[4] = {"zoomOut", "actualSize", "fitToWindow", "zoomIn"};

QString qs(const std::string& text) { return QString::fromStdString(text); }

QFont pointSized(QFont font, int points) {
    font.setPointSize(points);
    return font;
}

// The open panel: files and folders, several at once. Qt's own dialog
// enters a folder on "Open"; here a chosen folder is taken as it is.
class OpenPanel : public QFileDialog {
public:
    // The widget-based dialog is forced so that the accept() override below decides what "Open"
    // does. Several existing files may be chosen, and the model's filters come before a catch-all
    // "All files" filter.
    explicit OpenPanel(QWidget* parent) : QFileDialog(parent) {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::ExistingFiles);
        setAcceptMode(QFileDialog::AcceptOpen);
        setLabelText(QFileDialog::Accept, QString::fromUtf8(ViewerModel::kPanelPrompt));
        setWindowTitle(QString::fromUtf8(ViewerModel::kPanelMessage));
        QStringList filters = ViewerModel::panelNameFilters();
        filters << QStringLiteral("All files (*)");
        setNameFilters(filters);
    }

    // Closes with QDialog::accept, skipping QFileDialog's own handling, when every chosen path
    // exists and the choice is not a lone path equal to the folder being shown. Example: with
    // /data shown and "/data/M31" chosen, the folder is accepted as a root. Otherwise
    // QFileDialog::accept runs its normal navigation or validation.
    void accept() override {
        const QStringList chosen = selectedFiles();
        // Starts false for an empty choice, so nothing empty is accepted directly.
        bool allExist = !chosen.isEmpty();
        for (const QString& path : chosen) allExist = allExist && QFileInfo::exists(path);
        // A folder chosen in the list is opened, not entered; typing a
        // folder's path into the name field still enters it.
        if (allExist && !(chosen.size() == 1 && QFileInfo(chosen.front()).isDir() &&
                          chosen.front() == directory().absolutePath()))
            QDialog::accept();
        else
            QFileDialog::accept();
    }
};

}  // namespace

// The middle pane's image area: a dark surface that takes dropped files
// and keeps the loading overlay centred over whatever it shows.
class ImageArea : public QWidget {
public:
    // A dark grey autofilled background with white text. The 360×280 minimum matches the content
    // column's 360-pixel minimum width.
    explicit ImageArea(QWidget* parent) : QWidget(parent) {
        setAcceptDrops(true);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor::fromRgbF(0.16f, 0.16f, 0.16f));
        p.setColor(QPalette::WindowText, Qt::white);
        setPalette(p);
        setMinimumSize(360, 280);
    }
    // Set by buildContent to forward to the model's openUrls; while null, drops are accepted but
    // go nowhere.
    std::function<void(const QList<QUrl>&)> onDrop;
    // Not owned here: it is a child of this area but outside the stacked layout, so it floats
    // above whichever page is current. Null disables placeOverlay.
    QWidget* overlay = nullptr;

protected:
    // Only drags that carry URLs are allowed; dragMoveEvent repeats the test so the drop cursor
    // stays valid while moving.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    // A drop with no URLs is left unaccepted.
    void dropEvent(QDropEvent* event) override {
        const QList<QUrl> urls = event->mimeData()->urls();
        if (urls.isEmpty()) return;
        event->acceptProposedAction();
        if (onDrop) onDrop(urls);
    }
    // The overlay is re-centred after every resize, because the layout does not manage it.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        placeOverlay();
    }

public:
    // Sizes the overlay to its contents, centres it with integer division and raises it above the
    // stack's pages. Example: an 800×600 area and a 120×60 overlay give position (340, 270).
    void placeOverlay() {
        if (!overlay) return;
        overlay->adjustSize();
        overlay->move((width() - overlay->width()) / 2, (height() - overlay->height()) / 2);
        overlay->raise();
    }
};

// The standard window: the shared preview cache, the default storage and scratch roots (nullopt),
// standard preferences and the window reload delay. The loader is left null, so the model builds
// its own.
ViewerWindow::ViewerWindow(QWidget* parent)
    : ViewerWindow(std::make_unique<ViewerModel>(kit::ImagePreviewCache::shared(), std::nullopt,
                                                 std::nullopt, Preferences::standard(),
                                                 ViewerModel::kWindowReloadDelay),
                   parent) {}

// The model is released into QObject ownership, so it is deleted after the destructor body.
// build() must create every widget before bindModel connects m_fileList and refresh() reads the
// widgets.
ViewerWindow::ViewerWindow(std::unique_ptr<ViewerModel> model, QWidget* parent)
    : QMainWindow(parent), m_model(model.release()) {
    m_model->setParent(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(symbolIcon(Symbol::Application));
    setMinimumSize(800, 500);
    resize(1200, 800);
    build();
    bindModel();
    refresh();
}

// Disconnecting keeps signals the model emits while it is being deleted from reaching this
// half-destroyed window. The router also forgets the model here, in case no close event ran.
ViewerWindow::~ViewerWindow() {
    // The canvas's callbacks point at the model, which QObject deletes after
    // this body; detach them first.
    if (m_canvas) {
        m_canvas->onState = nullptr;
        m_canvas->onNavigate = nullptr;
        m_canvas->onPixel = nullptr;
        m_canvas->onError = nullptr;
        m_canvas->onReady = nullptr;
    }
    if (m_model) {
        disconnect(m_model, nullptr, this, nullptr);
        AppRouter::removeModel(m_model);
    }
}

// Only the "offscreen" platform is treated as having no canvas; every other platform gets an
// AstroCanvasView on first need.
bool ViewerWindow::canvasAvailable() {
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

// The file list starts hidden and m_sidebarShown is cleared to match, so refreshPanes acts only
// when the model's showCollection differs.
void ViewerWindow::build() {
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setHandleWidth(1);
    m_splitter->setOpaqueResize(true);

    m_fileList = new FileListPane(m_splitter);
    m_fileList->setMinimumWidth(180);
    m_fileList->setMaximumWidth(260);

    QWidget* content = buildContent();

    m_inspectorPane = new QWidget(m_splitter);
    m_inspectorPane->setMinimumWidth(250);
    m_inspectorPane->setMaximumWidth(300);
    auto* inspectorLayout = new QVBoxLayout(m_inspectorPane);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);
    auto* inspector = new Inspector(m_inspectorPane);
    inspector->bind(m_model);
    m_inspector = inspector;
    inspectorLayout->addWidget(m_inspector);

    m_splitter->addWidget(m_fileList);
    m_splitter->addWidget(content);
    m_splitter->addWidget(m_inspectorPane);
    // Only the content column grows with the window and it cannot be collapsed. The initial sizes
    // fall within each side pane's minimum and maximum width.
    m_splitter->setStretchFactor(kSidebar, 0);
    m_splitter->setStretchFactor(kContent, 1);
    m_splitter->setStretchFactor(kInspector, 0);
    m_splitter->setCollapsible(kContent, false);
    m_splitter->setSizes({230, 680, 290});
    setCentralWidget(m_splitter);
    m_fileList->hide();
    m_sidebarShown = false;

    // Collapsing a pane by dragging its divider hides it in the model too.
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] {
        const QList<int> sizes = m_splitter->sizes();
        if (m_model->showCollection() && sizes[kSidebar] == 0) m_model->setShowCollection(false);
        if (m_model->showInspector() && sizes[kInspector] == 0) m_model->setShowInspector(false);
    });

    buildToolbar();
    buildMenus();
}

QWidget* ViewerWindow::buildContent() {
    auto* content = new QWidget(m_splitter);
    content->setMinimumWidth(360);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_imageArea = new ImageArea(content);
    // The stack's pages are the empty page, then m_noCanvas, then the canvas that ensureCanvas
    // appends later.
    m_imageStack = new QStackedLayout(m_imageArea);

    // Empty state.
    m_empty = new QWidget(m_imageArea);
    auto* empty = new QVBoxLayout(m_empty);
    empty->setContentsMargins(32, 32, 32, 32);
    empty->setSpacing(14);
    empty->addStretch(1);
    auto* symbol = new QLabel(m_empty);
    symbol->setPixmap(tintedSymbol(Symbol::Photo, QSize(56, 56), QColor(255, 255, 255, 128)));
    symbol->setAlignment(Qt::AlignCenter);
    empty->addWidget(symbol);
    m_emptyTitle = new QLabel(m_empty);
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    QFont title = m_emptyTitle->font();
    title.setPointSizeF(title.pointSizeF() * 1.5);
    m_emptyTitle->setFont(title);
    m_emptyTitle->setStyleSheet(QStringLiteral("color: rgba(255,255,255,230)"));
    empty->addWidget(m_emptyTitle);
    m_emptyMessage = new QLabel(m_empty);
    m_emptyMessage->setAlignment(Qt::AlignCenter);
    m_emptyMessage->setWordWrap(true);
    m_emptyMessage->setMaximumWidth(400);
    m_emptyMessage->setTextFormat(Qt::PlainText);
    m_emptyMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_emptyMessage->setStyleSheet(QStringLiteral("color: rgba(255,255,255,140)"));
    // Centred between stretches rather than by alignment: an aligned
    // word-wrapped label keeps the width (and height) of its first line.
    m_emptyMessage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Stretches of 1 around a factor of 100 let the message take almost all the width while
    // staying centred.
    auto* message = new QHBoxLayout;
    message->addStretch(1);
    message->addWidget(m_emptyMessage, 100);
    message->addStretch(1);
    empty->addLayout(message);
    auto* open = new QPushButton(QStringLiteral("Open…"), m_empty);
    open->setDefault(true);
    open->setToolTip(QStringLiteral("Ctrl+O"));
    // The model turns openPanel into openPanelRequested once it has a window, which comes back to
    // showOpenPanel.
    connect(open, &QPushButton::clicked, m_model, &ViewerModel::openPanel);
    empty->addWidget(open, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    m_imageStack->addWidget(m_empty);

    // Where the canvas goes once an image is shown; on a platform without
    // OpenGL a sentence says why nothing is drawn.
    m_noCanvas = new QLabel(
        QStringLiteral("An OpenGL 3.3 capable GPU is required to display images."), m_imageArea);
    static_cast<QLabel*>(m_noCanvas)->setAlignment(Qt::AlignCenter);
    m_imageStack->addWidget(m_noCanvas);

    // Loading overlay.
    m_overlay = new QFrame(m_imageArea);
    m_overlay->setObjectName(QStringLiteral("loadingOverlay"));
    m_overlay->setStyleSheet(
        QStringLiteral("#loadingOverlay { background: rgba(60,60,60,220); border-radius: 10px; }"
                       "QLabel { color: white; }"));
    auto* overlay = new QVBoxLayout(m_overlay);
    overlay->setContentsMargins(18, 18, 18, 18);
    overlay->setSpacing(10);
    // A 0..0 range makes the bar an indeterminate busy indicator.
    auto* spinner = new QProgressBar(m_overlay);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(64, 6);
    overlay->addWidget(spinner, 0, Qt::AlignHCenter);
    m_overlayText = new QLabel(m_overlay);
    m_overlayText->setAlignment(Qt::AlignCenter);
    overlay->addWidget(m_overlayText);
    // Stays hidden until refreshNow sees loading or preparing.
    m_overlay->hide();
    m_imageArea->overlay = m_overlay;
    // Dropped URLs go to openUrls, which keeps only local files.
    m_imageArea->onDrop = [this](const QList<QUrl>& urls) { m_model->openUrls(urls); };

    column->addWidget(m_imageArea, 1);

    m_export = new ExportBar(content);
    m_export->hide();
    // Cancels whatever token the model holds at the moment; a null token does nothing.
    connect(m_export, &ExportBar::cancelRequested, this, [this] {
        if (auto token = m_model->exportCancellation()) token->cancel();
    });
    column->addWidget(m_export);

    m_notice = new NoticeBar(content);
    m_notice->hide();
    // Dismissal clears the model's notice, and the next refresh hides the bar.
    connect(m_notice, &NoticeBar::dismissed, m_model, &ViewerModel::dismissNotice);
    column->addWidget(m_notice);

    column->addWidget(buildStatusBar());
    return content;
}

QWidget* ViewerWindow::buildStatusBar() {
    m_status = new QWidget(this);
    m_status->setFixedHeight(27);
    m_status->setAutoFillBackground(true);
    m_status->setBackgroundRole(QPalette::AlternateBase);
    auto* row = new QHBoxLayout(m_status);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(12);
    const QFont caption = pointSized(m_status->font(), 9);
    // Creates a status label in the 9-point caption font and appends it to the row, so labels
    // appear in call order.
    auto label = [&](QLabel*& field) {
        field = new QLabel(m_status);
        field->setFont(caption);
        row->addWidget(field);
    };
    label(m_statusReady);
    label(m_zoom);
    label(m_dimensions);
    label(m_channels);
    label(m_sampleType);
    label(m_cfa);
    label(m_pixel);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(10);
    // m_pixel gets a fixed-width font at 10 points. Its Ignored horizontal policy and stretch
    // factor of 1 let long pixel readouts fill the spare width without widening the window, down
    // to 40 pixels.
    m_pixel->setFont(mono);
    m_pixel->setToolTip(
        QStringLiteral("Original-resolution, normalized, unstretched pixel values"));
    m_pixel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pixel->setMinimumWidth(40);
    m_pixel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->setStretchFactor(m_pixel, 1);
    label(m_position);
    return m_status;
}

void ViewerWindow::buildToolbar() {
    auto* bar = addToolBar(QStringLiteral("Toolbar"));
    bar->setObjectName(QStringLiteral("viewerToolbar"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(18, 18));
    setUnifiedTitleAndToolBarOnMac(true);

    // Each action's object name is its identifier, which is what action() and toolbarHelp match
    // on.
    auto make = [&](const char* id, const QString& label, Symbol symbol) {
        auto* action = new QAction(symbolIcon(symbol), label, this);
        action->setObjectName(QString::fromLatin1(id));
        action->setToolTip(toolbarHelp(QString::fromLatin1(id)));
        return action;
    };

    m_files = make("files", QStringLiteral("Files"), Symbol::Files);
    m_files->setCheckable(true);
    connect(m_files, &QAction::triggered, this,
            [this](bool on) { m_model->setShowCollection(on); });
    bar->addAction(m_files);

    m_open = make("open", QStringLiteral("Open"), Symbol::Open);
    connect(m_open, &QAction::triggered, m_model, &ViewerModel::openPanel);
    bar->addAction(m_open);
    bar->addSeparator();

    const QString zoomLabels[4] = {QStringLiteral("Zoom Out"), QStringLiteral("Actual Size"),
                                   QStringLiteral("Fit to Window"), QStringLiteral("Zoom In")};
    const Symbol zoomSymbols[4] = {Symbol::ZoomOut, Symbol::ActualSize, Symbol::FitWindow,
                                   Symbol::ZoomIn};
    // Model slots paired by index with kZoomIds, so action i triggers the matching zoom command.
    void (ViewerModel::*zoomSlots[4])() = {&ViewerModel::zoomOut, &ViewerModel::actualSize,
                                           &ViewerModel::fitToWindow, &ViewerModel::zoomIn};
    for (int i = 0; i < 4; ++i) {
        m_zoomActions[i] = make(kZoomIds[i], zoomLabels[i], zoomSymbols[i]);
        m_zoomActions[i]->setToolTip(QString::fromUtf8(kZoomHelp[i]));
        connect(m_zoomActions[i], &QAction::triggered, m_model, zoomSlots[i]);
        bar->addAction(m_zoomActions[i]);
    }
    bar->addSeparator();

    m_stretch = make("stretch", QStringLiteral("Auto Stretch"), Symbol::StretchOff);
    m_stretch->setCheckable(true);
    // Clicking toggles the model; refreshNow then sets the check state from stretchEnabled, so the
    // button shows the model's value, not the click.
    connect(m_stretch, &QAction::triggered, m_model, &ViewerModel::toggleStretch);
    bar->addAction(m_stretch);

    m_optionsMenu = new QMenu(this);
    m_linked = m_optionsMenu->addAction(QStringLiteral("Link RGB channels"));
    m_linked->setCheckable(true);
    connect(m_linked, &QAction::triggered, m_model, &ViewerModel::toggleLinked);
    // Not checkable: it is a one-shot command that clears the image's stretch override.
    m_automaticStretch =
        m_optionsMenu->addAction(QStringLiteral("Use Automatic Stretch Detection"));
    connect(m_automaticStretch, &QAction::triggered, m_model, &ViewerModel::useAutomaticStretch);
    m_optionsMenu->addSeparator();
    m_automaticAnalysis =
        m_optionsMenu->addAction(QStringLiteral("Automatic Analysis for This Image"));
    m_automaticAnalysis->setCheckable(true);
    connect(m_automaticAnalysis, &QAction::triggered, m_model, &ViewerModel::toggleAnalysis);
    m_options = make("options", QStringLiteral("Options"), Symbol::Options);
    m_options->setMenu(m_optionsMenu);
    bar->addAction(m_options);
    // The toolbar's button for the action is set to InstantPopup, so a click opens the menu; the
    // action itself has no triggered handler.
    m_optionsButton = qobject_cast<QToolButton*>(bar->widgetForAction(m_options));
    if (m_optionsButton) {
        m_optionsButton->setPopupMode(QToolButton::InstantPopup);
        m_optionsButton->setAccessibleName(QStringLiteral("Options"));
    }
    bar->addSeparator();

    m_analyze = make("analyze", QStringLiteral("Analyze"), Symbol::Analyze);
    connect(m_analyze, &QAction::triggered, m_model, &ViewerModel::measure);
    bar->addAction(m_analyze);

    // The inspector toggle sits at the trailing end.
    auto* spacer = new QWidget(bar);
    // An expanding spacer pushes the inspector toggle to the trailing end.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    m_inspectorToggle = make("inspector", QStringLiteral("Inspector"), Symbol::InspectorShown);
    m_inspectorToggle->setCheckable(true);
    connect(m_inspectorToggle, &QAction::triggered, this,
            [this](bool on) { m_model->setShowInspector(on); });
    bar->addAction(m_inspectorToggle);
}

void ViewerWindow::buildMenus() {
    // The export flow is created first because ViewerMenus takes it by reference.
    m_exportFlow = new ExportFlow(*m_model, this);
    m_menus = new ViewerMenus(*this, *m_model, *m_exportFlow);
    connect(m_menus, &ViewerMenus::newWindowRequested, this, &ViewerWindow::newWindowRequested);
    connect(m_menus, &ViewerMenus::quitRequested, this, &ViewerWindow::quitRequested);
    connect(m_menus, &ViewerMenus::settingsRequested, this, [this] { showSettings(); });
}

// The dialog is created on first request and reused while m_settings holds it. WA_DeleteOnClose
// deletes it when closed. open() shows it window-modal without blocking, and the dialog is
// returned to the caller.
SettingsDialog* ViewerWindow::showSettings() {
    // The model's store is the application's store in every real window.
    if (!m_settings) {
        m_settings = new SettingsDialog(m_model->preferences(), m_model->storageRoot(), this);
        m_settings->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_settings->open();
    return m_settings;
}

// Of all preference changes, only the automatic stretch and automatic analysis keys reach the
// model. A path chosen in the list is selected with carryView true.
void ViewerWindow::bindModel() {
    connect(m_model, &ViewerModel::changed, this, &ViewerWindow::refresh);
    connect(m_model, &ViewerModel::openPanelRequested, this, &ViewerWindow::showOpenPanel);
    connect(&m_model->preferences(), &Preferences::changed, this, [this](const QString& key) {
        if (key == QLatin1String(Preferences::kAutomaticStretch) ||
            key == QLatin1String(Preferences::kAutomaticAnalysis))
            m_model->preferencesChanged();
    });
    connect(m_fileList, &FileListPane::pathChosen, this,
            [this](const QString& path) { m_model->select(path.toStdString(), true); });
}

// Returns the toolbar action with that object name, or null. Example: "zoomIn" is found in the
// second loop, "analyze" in the first.
QAction* ViewerWindow::action(const QString& identifier) const {
    for (QAction* a : {m_files, m_open, m_stretch, m_options, m_analyze, m_inspectorToggle})
        if (a->objectName() == identifier) return a;
    for (QAction* a : m_zoomActions)
        if (a->objectName() == identifier) return a;
    return nullptr;
}

// Guards against re-entry. If refreshNow indirectly makes the model emit changed(), the nested
// call only sets m_refreshAgain. Example: refreshCanvas calls canvasReady, which clears preparing.
// The loop then runs another full pass until one completes with no new change.
void ViewerWindow::refresh() {
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    do {
        m_refreshAgain = false;
        refreshNow();
    } while (m_refreshAgain);
    m_refreshing = false;
}

// Rewrites every widget from the model on each pass and keeps no state of its own apart from the
// pane flags, so repeated passes are harmless.
void ViewerWindow::refreshNow() {
    const ViewerModel& model = *m_model;
    const auto info = model.imageInfo();
    const bool shown = info.has_value();
    const auto selected = model.selected();

    setWindowTitle(selected ? qs(selected->name) : QString::fromUtf8(ViewerModel::kDefaultTitle));
    setWindowFilePath(selected ? qs(selected->path) : QString());

    m_fileList->setFiles(model.files());
    m_fileList->setSelectedPath(model.selectedPath());
    refreshPanes();

    // Image area.
    if (shown) {
        ensureCanvas();
        QWidget* page = m_canvas ? static_cast<QWidget*>(m_canvas) : m_noCanvas;
        if (m_imageStack->currentWidget() != page) m_imageStack->setCurrentWidget(page);
    } else {
        if (m_imageStack->currentWidget() != m_empty) m_imageStack->setCurrentWidget(m_empty);
        const bool failed = model.error().has_value();
        m_emptyTitle->setText(failed ? QStringLiteral("Unable to open image")
                                     : QStringLiteral("Open an image or folder"));
        m_emptyMessage->setText(failed ? qs(*model.error()) : QStringLiteral("TIFF · FITS · XISF"));
        m_empty->setVisible(!model.loading());
    }
    // Runs even when nothing is shown, so an existing canvas receives the null image and preview.
    refreshCanvas();
    // Loading takes precedence over preparing in the overlay's text.
    const bool busy = model.loading() || model.preparing();
    if (busy) {
        m_overlayText->setText(model.loading() ? QStringLiteral("Opening image…")
                                               : QStringLiteral("Preparing display…"));
        m_overlay->show();
        m_imageArea->placeOverlay();
    } else {
        m_overlay->hide();
    }

    // Bars.
    m_export->setVisible(model.exporting());
    if (model.exporting()) m_export->setProgress(model.exportProgress());
    m_notice->setVisible(model.notice().has_value());
    if (model.notice()) m_notice->setText(qs(*model.notice()));

    // Status bar.
    m_statusReady->setVisible(!shown);
    m_statusReady->setText(model.loading() ? QStringLiteral("Reading selected file")
                                           : QStringLiteral("Ready"));
    for (QLabel* l : {m_zoom, m_dimensions, m_channels, m_sampleType, m_pixel})
        l->setVisible(shown);
    m_zoom->setText(zoomText());
    if (shown) {
        m_dimensions->setText(QString::number(info->width) + QStringLiteral(" × ") +
                              QString::number(info->height));
        m_channels->setText(info->channels == 3 ? QStringLiteral("RGB") : QStringLiteral("Mono"));
        m_sampleType->setText(qs(info->sampleType));
    }
    // The short-circuit keeps info from being dereferenced when nothing is shown.
    m_cfa->setVisible(shown && info->metadata.bayer.has_value());
    m_cfa->setText(QStringLiteral("CFA preview"));
    m_pixel->setText(pixelText());
    const QString position = positionText();
    m_position->setVisible(!position.isEmpty());
    m_position->setText(position);

    // Toolbar.
    const bool stretch = model.stretchEnabled();
    m_files->setEnabled(!model.files().empty());
    m_files->setChecked(model.showCollection());
    for (QAction* a : m_zoomActions) a->setEnabled(shown);
    m_stretch->setEnabled(shown);
    m_stretch->setChecked(stretch);
    m_stretch->setIcon(symbolIcon(stretch ? Symbol::StretchOn : Symbol::StretchOff));
    m_stretch->setToolTip(toolbarHelp(QStringLiteral("stretch"), stretch));
    m_options->setEnabled(shown);
    m_linked->setChecked(model.viewState().linked);
    m_automaticAnalysis->setChecked(model.analysisOn());
    // Analysis needs the full-resolution image, not just a preview, and no measurement in
    // progress.
    m_analyze->setEnabled(model.image() != nullptr && !model.analyzing());
    m_analyze->setText(model.analyzing() ? QStringLiteral("Analyzing…")
                                         : QStringLiteral("Analyze"));
    m_inspectorToggle->setChecked(model.showInspector());
    m_inspectorToggle->setIcon(
        symbolIcon(model.showInspector() ? Symbol::InspectorShown : Symbol::InspectorHidden));

    if (m_menus) m_menus->refresh();
}

// A dash when nothing is shown, else zoom × 100 rounded with no decimals: a zoom of 0.5 gives
// "50%", 1.4142 gives "141%".
QString ViewerWindow::zoomText() const {
    if (!m_model->imageInfo()) return QStringLiteral("—");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%", m_model->viewState().zoom * 100.0);
    return QString::fromLatin1(text);
}

// In order of priority: the canvas's pixel readout, then the reload message, then empty text for a
// full image or "Preview" when only the preview is shown.
QString ViewerWindow::pixelText() const {
    const ViewerModel& model = *m_model;
    if (!model.imageInfo()) return {};
    if (model.pixel()) return qs(*model.pixel());
    if (model.reloading()) return QStringLiteral("Loading full resolution…");
    return model.image() ? QString() : QStringLiteral("Preview");
}

// One-based position in the file list. It is empty when nothing is shown, when there are fewer
// than two files or when there is no selection. Example: index 2 of 5 files gives "3 / 5".
QString ViewerWindow::positionText() const {
    const ViewerModel& model = *m_model;
    const int index = model.selectedIndex();
    if (!model.imageInfo() || model.files().size() <= 1 || index < 0) return {};
    return QString::number(static_cast<long long>(index) + 1) + QStringLiteral(" / ") +
           QString::number(static_cast<long long>(model.files().size()));
}

// The texts of the status labels that are not hidden and not empty, in bar order.
QStringList ViewerWindow::statusTexts() const {
    QStringList texts;
    for (QLabel* l : {m_statusReady, m_zoom, m_dimensions, m_channels, m_sampleType, m_cfa, m_pixel,
                      m_position})
        if (!l->isHidden() && !l->text().isEmpty()) texts << l->text();
    return texts;
}

// Creates the canvas at most once, and never when canvasAvailable is false. It is appended as the
// last stack page. Its callbacks forward to the model and are cleared again in the destructor.
void ViewerWindow::ensureCanvas() {
    if (m_canvas || !canvasAvailable()) return;
    m_canvas = new kit::AstroCanvasView(m_imageArea);
    m_imageStack->addWidget(m_canvas);
    m_canvas->onState = [this](const kit::ViewState& state) { m_model->canvasState(state); };
    m_canvas->onNavigate = [this](int offset) { m_model->navigate(offset); };
    m_canvas->onPixel = [this](const std::optional<std::string>& text) {
        m_model->canvasPixel(text);
    };
    m_canvas->onError = [this](const std::string& text) { m_model->canvasError(text); };
    m_canvas->onReady = [this] { m_model->canvasReady(); };
}

// Pushes the image, preview, view state, stretch, linking and pending command to the canvas on
// every refresh.
void ViewerWindow::refreshCanvas() {
    if (!m_canvas) {
        // Without a canvas nothing will report a first picture; the image
        // area says why instead of a lasting "Preparing display…".
        if (m_model->preparing() && !canvasAvailable()) m_model->canvasReady();
        return;
    }
    const ViewerModel& model = *m_model;
    m_canvas->update(model.image(), model.preview(), model.viewState(), model.stretchEnabled(),
                     model.viewState().linked, model.command());
}

// Acts only when a model flag differs from the last applied one, so widths the user dragged are
// not reset on every refresh.
void ViewerWindow::refreshPanes() {
    if (m_model->showCollection() != m_sidebarShown) {
        m_sidebarShown = m_model->showCollection();
        setPaneShown(kSidebar, m_sidebarShown);
    }
    if (m_model->showInspector() != m_inspectorShown) {
        m_inspectorShown = m_model->showInspector();
        setPaneShown(kInspector, m_inspectorShown);
    }
}

// Returns early when the pane is already in the requested state with a positive width. A shown
// pane dragged to zero therefore falls through and gets a width back. Showing clamps the
// remembered width to the pane's limits and takes the difference from the content, keeping the
// content at least 360. Example: content 900, inspector 0, width 290 gives content 610 and
// inspector 290.
void ViewerWindow::setPaneShown(int index, bool shown) {
    QWidget* pane = m_splitter->widget(index);
    if (pane->isVisibleTo(this) == shown && m_splitter->sizes()[index] > 0) return;
    QList<int> sizes = m_splitter->sizes();
    if (!shown) {
        // Remember the width the person gave the pane, for when it returns.
        if (sizes[index] > 0) m_savedWidth[index] = sizes[index];
        pane->hide();
        return;
    }
    pane->show();
    sizes = m_splitter->sizes();
    const int width = std::clamp(m_savedWidth[index], pane->minimumWidth(), pane->maximumWidth());
    sizes[kContent] = std::max(360, sizes[kContent] + sizes[index] - width);
    sizes[index] = width;
    m_splitter->setSizes(sizes);
}

// Shows the panel as a window-modal sheet on this window, aimed at its own model.
void ViewerWindow::showOpenPanel() { openPanel(this, m_model); }

// With no window the panel is application-modal. The QPointer makes an accept that arrives after
// the target model was deleted do nothing. The panel is the connection's context, so the handler
// goes away with the panel. open() does not block, and model->open ignores an empty list.
void openPanel(QWidget* window, ViewerModel* target) {
    auto* panel = new OpenPanel(window);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QPointer<ViewerModel> model = target;
    QObject::connect(panel, &QDialog::accepted, panel, [model, panel] {
        if (!model) return;
        std::vector<std::filesystem::path> roots;
        for (const QString& p : panel->selectedFiles()) roots.emplace_back(p.toStdString());
        model->open(roots);
    });
    panel->open();
}

// Runs on the first show only. The model is registered with the router and learns its window
// before bootstrap. That way a panel requested during bootstrap becomes a sheet on this window
// rather than an application-modal panel.
void ViewerWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    AppRouter::addModel(m_model);
    m_model->setWindow(this);
    m_model->bootstrap();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    // The pending view state reaches the store before the model leaves.
    m_model->flush();
    // After the flush the model leaves the router; WA_DeleteOnClose then deletes the window, and
    // the destructor's removeModel runs again.
    AppRouter::removeModel(m_model);
    QMainWindow::closeEvent(event);
}

}  // namespace sorvel::viewer
