// One viewer window: the file list, the image area (empty state, canvas,
// loading overlay) with its export, notice and status bars beneath, the
// inspector, the toolbar and the File menu. It owns its ViewerModel and only
// binds to it: every text, enable state and check mark is read from the
// model on each change, every control calls a model operation.
// Thread-safety: a QMainWindow: main thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedLayout;
class QToolButton;

namespace sorvel::kit {
class AstroCanvasView;
}

namespace sorvel::viewer {

class ViewerModel;
class FileListPane;
class NoticeBar;
class ExportBar;
class ExportFlow;
class ImageArea;
class SettingsDialog;
class ViewerMenus;

// Toolbar tooltips, keyed by item identifier ("files", "open", "stretch",
// "options", "analyze", "inspector"); the zoom group's four are separate.
QString toolbarHelp(const QString& identifier, bool stretchEnabled = false);
extern const char* const kZoomHelp[4];

// The open panel (files and folders, several at once, the image types
// first): a sheet on `window`, or application-modal without one; on
// "Open" the chosen paths go to `model->open()` if the model still exists.
void openPanel(QWidget* window, ViewerModel* model);

class ViewerWindow : public QMainWindow {
    Q_OBJECT
public:
    // A window with the standard model: the shared preview cache, the
    // user's store and preferences, a 0.15 s reload delay.
    explicit ViewerWindow(QWidget* parent = nullptr);
    // A window over a given model (tests); the window takes it.
    explicit ViewerWindow(std::unique_ptr<ViewerModel> model, QWidget* parent = nullptr);
    ~ViewerWindow() override;

    ViewerModel* model() const { return m_model; }

    // Whether this platform can host the OpenGL canvas (not Qt's offscreen
    // platform, which has no GL without a display).
    static bool canvasAvailable();

    // Widgets, for tests and the shell.
    FileListPane* fileList() const { return m_fileList; }
    QSplitter* splitter() const { return m_splitter; }
    QWidget* inspectorPane() const { return m_inspectorPane; }
    kit::AstroCanvasView* canvas() const { return m_canvas; }
    NoticeBar* noticeBar() const { return m_notice; }
    ExportBar* exportBar() const { return m_export; }
    QWidget* emptyState() const { return m_empty; }
    QLabel* emptyTitle() const { return m_emptyTitle; }
    QLabel* emptyMessage() const { return m_emptyMessage; }
    QWidget* overlay() const { return m_overlay; }
    QLabel* overlayText() const { return m_overlayText; }
    QWidget* statusBarWidget() const { return m_status; }
    QAction* action(const QString& identifier) const;  // toolbar item or zoom button
    QToolButton* optionsButton() const { return m_optionsButton; }
    QMenu* optionsMenu() const { return m_optionsMenu; }
    // The export operations and the menu bar of this window.
    ExportFlow* exportFlow() const { return m_exportFlow; }
    ViewerMenus* menus() const { return m_menus; }
    // The settings dialog (one per window, window-modal), shown.
    SettingsDialog* showSettings();

    // The status bar's texts, left to right, as shown (empty items left out).
    QStringList statusTexts() const;
    QString pixelText() const;
    QString positionText() const;
    QString zoomText() const;

signals:
    void newWindowRequested();
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void buildToolbar();
    void buildMenus();
    QWidget* buildContent();
    QWidget* buildStatusBar();
    void bindModel();
    // Reads every published field into the widgets. Re-entrant calls (a
    // canvas report during an update) run once more afterwards.
    void refresh();
    void refreshNow();
    void refreshCanvas();
    void refreshPanes();
    void ensureCanvas();
    void showOpenPanel();
    void setPaneShown(int index, bool shown);

    ViewerModel* m_model = nullptr;  // owned (QObject child)
    bool m_shown = false;
    bool m_refreshing = false, m_refreshAgain = false;
    bool m_sidebarShown = false, m_inspectorShown = true;
    int m_savedWidth[3] = {230, 0, 290};

    QSplitter* m_splitter = nullptr;
    FileListPane* m_fileList = nullptr;
    QWidget* m_inspectorPane = nullptr;
    QWidget* m_inspector = nullptr;
    ImageArea* m_imageArea = nullptr;
    QStackedLayout* m_imageStack = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptyMessage = nullptr;
    QWidget* m_noCanvas = nullptr;
    kit::AstroCanvasView* m_canvas = nullptr;
    QWidget* m_overlay = nullptr;
    QLabel* m_overlayText = nullptr;
    ExportBar* m_export = nullptr;
    NoticeBar* m_notice = nullptr;
    QWidget* m_status = nullptr;
    QLabel* m_statusReady = nullptr;
    QLabel* m_zoom = nullptr;
    QLabel* m_dimensions = nullptr;
    QLabel* m_channels = nullptr;
    QLabel* m_sampleType = nullptr;
    QLabel* m_cfa = nullptr;
    QLabel* m_pixel = nullptr;
    QLabel* m_position = nullptr;

    QAction* m_files = nullptr;
    QAction* m_open = nullptr;
    QAction* m_zoomActions[4] = {};
    QAction* m_stretch = nullptr;
    QAction* m_options = nullptr;
    QAction* m_analyze = nullptr;
    QAction* m_inspectorToggle = nullptr;
    QToolButton* m_optionsButton = nullptr;
    QMenu* m_optionsMenu = nullptr;
    QAction* m_linked = nullptr;
    QAction* m_automaticStretch = nullptr;
    QAction* m_automaticAnalysis = nullptr;
    ExportFlow* m_exportFlow = nullptr;
    ViewerMenus* m_menus = nullptr;
    QPointer<SettingsDialog> m_settings;
};

}  // namespace sorvel::viewer
