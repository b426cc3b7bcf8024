// The state of one viewer window: the catalogued files, the selection, its
// decoded image and preview, the per-image view state, the star analysis,
// progress flags and one-line messages; and the window's background work
// (catalog, decode through the ImageLoader, star measurement, the
// saved-state store). Widgets only bind to it: everything a window shows
// can be driven and checked without one.
// Thread-safety: a main-thread object. Background work runs on the model's
// serial queues; results come back as queued calls carrying the generation
// they were started under, and stale ones are dropped without effect.
#pragma once

#include "kit/canvas/preview_cache.h"
#include "kit/canvas/viewer_input.h"
#include "kit/core.h"
#include "kit/serial_queue.h"
#include "viewer/image_loader.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::viewer {

class Preferences;

// The saved-state store of every window the application creates:
// $XDG_DATA_HOME (default ~/.local/share) + "/SorvelViewer". Computed once.
const std::filesystem::path& cacheRoot();
// The decoders' scratch directory of this process: $TMPDIR (default /tmp)
// + "/SorvelViewer-<pid>"; the application removes it when it quits.
const std::filesystem::path& scratchRoot();

class ViewerModel : public QObject {
    Q_OBJECT
    // Every published field notifies through changed(); the finer signals
    // below fire in addition, after the value has changed.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool reloading READ reloading NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing WRITE setPreparing NOTIFY changed)
    Q_PROPERTY(bool analyzing READ analyzing NOTIFY changed)
    Q_PROPERTY(bool showCollection READ showCollection WRITE setShowCollection NOTIFY changed)
    Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY changed)
    Q_PROPERTY(bool exporting READ exporting NOTIFY changed)
    Q_PROPERTY(double exportProgress READ exportProgress NOTIFY changed)
    Q_PROPERTY(bool stretchEnabled READ stretchEnabled NOTIFY changed)

public:
    // Texts of the failure table.
    static constexpr const char* kNoImagesText =
        "This folder contains no supported images. Open a folder containing "
        "TIFF, FITS or "
        "XISF files.";
    static constexpr const char* kSavedViewUnavailable = "Saved view unavailable: ";
    static constexpr const char* kFullResolutionUnavailable = "Full-resolution image unavailable: ";
    static constexpr const char* kAnalysisFailed = "Image analysis: ";
    static constexpr const char* kSaveFailed = "View history could not be saved: ";
    // The window's title when no entry is selected.
    static constexpr const char* kDefaultTitle = "Sorvel Viewer";
    // The open panel (shown by the window or the application).
    static constexpr const char* kPanelPrompt = "Open";
    static constexpr const char* kPanelMessage =
        "Open TIFF, FITS or XISF images, or a folder of images.";
    // Name filters for a QFileDialog: TIFF first, then the other formats.
    static QStringList panelNameFilters();

    // Debounce of view-state saves.
    static constexpr std::chrono::milliseconds kSaveDelay{400};
    // Delay of the full-resolution load when a cached preview is shown.
    static constexpr double kWindowReloadDelay = 0.15;

    // Replaceable background steps, for tests; defaults call the kit.
    using CatalogFunction =
        std::function<kit::FileCatalog(const std::vector<std::filesystem::path>&)>;
    using AnalyzeFunction =
        std::function<kit::ImageAnalysis(const kit::AstroImage&, const std::filesystem::path& store,
                                         uint32_t entries, const kit::Cancellation&)>;

    // `storageRoot` absent: cacheRoot(); `scratchDirectory` absent:
    // scratchRoot(); `loader` null: a new loader over `previewCache` and
    // the scratch directory with the kit's decode. `previewCache` and
    // `defaults` must outlive the model. The window passes the shared cache,
    // nothing, nothing, Preferences::standard(), kWindowReloadDelay, null.
    ViewerModel(kit::ImagePreviewCache& previewCache,
                std::optional<std::filesystem::path> storageRoot,
                std::optional<std::filesystem::path> scratchDirectory, Preferences& defaults,
                double reloadDelaySeconds, std::unique_ptr<ImageLoader> loader = nullptr,
                QObject* parent = nullptr);
    // Cancels the measurement; the loader cancels its own request. Does not
    // flush: the window's close handler does that first.
    ~ViewerModel() override;

    // --- Published fields (read) ---
    const std::vector<kit::FileEntry>& files() const { return m_files; }
    const std::optional<std::string>& selectedPath() const { return m_selectedPath; }
    const kit::AstroImagePtr& image() const { return m_image; }
    const kit::ImagePreviewPtr& preview() const { return m_preview; }
    const kit::ViewState& viewState() const { return m_viewState; }
    const std::optional<kit::ImageAnalysis>& analysis() const { return m_analysis; }
    bool loading() const { return m_loading; }
    bool reloading() const { return m_reloading; }
    bool preparing() const { return m_preparing; }
    bool analyzing() const { return m_analyzing; }
    const std::optional<std::string>& error() const { return m_error; }
    const std::optional<std::string>& notice() const { return m_notice; }
    const std::optional<std::string>& pixel() const { return m_pixel; }
    bool showCollection() const { return m_showCollection; }
    bool showInspector() const { return m_showInspector; }
    const std::optional<kit::CanvasCommand>& command() const { return m_command; }
    bool exporting() const { return m_exporting; }
    double exportProgress() const { return m_exportProgress; }

    // --- Derived ---
    // The image's info, else the preview's, else absent ("an image is shown").
    std::optional<kit::ImageInfo> imageInfo() const;
    bool imageShown() const { return m_image || m_preview; }
    // The entry of `files` whose path is selectedPath().
    std::optional<kit::FileEntry> selected() const;
    // 0-based index of the selection in files(), -1 when none.
    int selectedIndex() const;
    // viewState.stretch, else false with automatic stretch off, else the
    // shown image's linearity (false when none is shown).
    bool stretchEnabled() const;
    // viewState.analysis, else the "automaticAnalysis" preference.
    bool analysisOn() const;
    // The "cacheEntries" preference clamped to 16..100,000.
    uint32_t cacheEntries() const;

    // --- Published fields the window writes ---
    // Assigns without saving; user changes call saveSoon() after (or use
    // canvasState / the command helpers below, which do).
    void setViewState(const kit::ViewState& state);
    void setPixel(const std::optional<std::string>& text);
    void setNotice(const std::optional<std::string>& text);
    void dismissNotice() { setNotice(std::nullopt); }
    void setPreparing(bool preparing);
    void setCommand(const std::optional<kit::CanvasCommand>& command);
    void setShowCollection(bool show);
    void setShowInspector(bool show);
    void setExporting(bool exporting);
    void setExportProgress(double progress);
    // The export's token (a fresh one at creation; replaced per export).
    std::shared_ptr<kit::Cancellation> exportCancellation() const { return m_exportCancellation; }
    void setExportCancellation(std::shared_ptr<kit::Cancellation> token);

    // The hosting window (held weakly): its title follows the selection and
    // its file path is the selected file. Null: no window.
    void setWindow(QWidget* window);
    QWidget* window() const { return m_window; }

    const std::filesystem::path& storageRoot() const { return m_storageRoot; }
    const std::filesystem::path& scratchDirectory() const { return m_scratch; }
    const std::vector<std::filesystem::path>& openRoots() const { return m_openRoots; }
    ImageLoader& imageLoader() { return *m_loader; }
    Preferences& preferences() { return m_defaults; }

    // --- Operations (main thread) ---
    // Decides what a new window shows first: a pending open panel, pending
    // files, the launch arguments, or the saved session. Runs once.
    void bootstrap();
    // Asks for the open panel: openPanelRequested() when the model has a
    // window, else the router's application-modal request.
    void openPanel();
    // Opens files and folders (an empty list does nothing); after the
    // catalog, selects `restoreSelection` when listed, else the first file.
    void open(const std::vector<std::filesystem::path>& roots,
              const std::optional<std::string>& restoreSelection = std::nullopt);
    // The local files among `urls` (others dropped), then open().
    void openUrls(const QList<QUrl>& urls);
    // Selects a listed file; `carryView` keeps the current view when the
    // "keepCollectionView" preference is on. The selected path: nothing.
    void select(const std::string& path, bool carryView);
    // Moves the selection by `offset` within files(); no wrap-around.
    void navigate(int offset);
    // Measures stars of the full-resolution image (nothing without one or
    // while a measurement runs).
    void measure();
    // The "Automatic Analysis for This Image" switch.
    void toggleAnalysis();
    // Shows the second newest view of the selection's history.
    void restorePreviousView();
    // "automaticStretch" or "automaticAnalysis" changed.
    void preferencesChanged();
    // Saves the view state 0.4 s after the last call (debounced).
    void saveSoon();
    // Saves the current view state now (waits for the store) and drops a
    // pending debounced save. Before leaving an image, on window close, quit.
    void flush();

    // --- The canvas's reports and the window's commands ---
    // The canvas reported a view: assigned when an image is shown, saveSoon().
    void canvasState(const kit::ViewState& state);
    // The canvas shows its first picture of the image.
    void canvasReady() { setPreparing(false); }
    void canvasPixel(const std::optional<std::string>& text) { setPixel(text); }
    // A canvas failure: notice = text, preparing = false.
    void canvasError(const std::string& text);
    void previousView() { restorePreviousView(); }
    // command = a new CanvasCommand ("zoom" by sqrt 2 or 1/sqrt 2, "actual",
    // "fit"); each gets a fresh id.
    void zoomIn();
    void zoomOut();
    void actualSize();
    void fitToWindow();
    // viewState.stretch = !stretchEnabled(), then saveSoon().
    void toggleStretch();
    // viewState.linked inverted, then saveSoon().
    void toggleLinked();
    // viewState.stretch absent (follow the automatic setting), saveSoon().
    void useAutomaticStretch();

    // For tests: the background steps (defaults call the kit).
    void setCatalogFunction(CatalogFunction function);
    void setAnalyzeFunction(AnalyzeFunction function);
    // For tests: the launch arguments bootstrap reads (default: the
    // application's arguments).
    void setLaunchArguments(std::optional<QStringList> arguments);

signals:
    // Any published field changed (also derived ones: stretchEnabled after
    // preferencesChanged()).
    void changed();
    // Finer notifications, each also followed by changed().
    void filesChanged();
    void selectionChanged();
    void imageChanged();  // image or preview
    void viewStateChanged();
    void analysisChanged();  // analysis or analyzing
    void messagesChanged();  // error, notice, pixel
    void commandChanged();
    // The window should show its open panel (as a sheet on itself).
    void openPanelRequested();

private:
    // What publish() announces; changed() always follows.
    enum Published : unsigned {
        Files = 1,
        Selection = 2,
        Image = 4,
        View = 8,
        Analysis = 16,
        Messages = 32,
        Command = 64,
        Flags = 128,  // loading, reloading, preparing, panes, export
        All = 255,
    };
    void publish(unsigned what);
    // Sets a published field and announces it, when it changes.
    template <class T>
    void assign(T& field, const T& value, unsigned what) {
        if (field == value) return;
        field = value;
        publish(what);
    }
    void catalogDone(const std::string& catalogId, const std::optional<kit::FileCatalog>& catalog,
                     const std::string& error, const std::vector<std::filesystem::path>& roots,
                     const std::optional<std::string>& restoreSelection);
    void loadDone(const std::string& loadId, bool hadCachedPreview, LoadResult result);
    void prefetchNext();
    void cancelAnalysis();
    void updateWindow();
    // One "save" of the store; empty on success, else the error's text.
    static std::string saveState(const std::filesystem::path& root, const std::string& path,
                                 const kit::ViewState& state, uint32_t entries);

    kit::ImagePreviewCache& m_previewCache;
    std::filesystem::path m_storageRoot, m_scratch;
    Preferences& m_defaults;
    std::chrono::milliseconds m_reloadDelay;
    std::optional<QStringList> m_launchArguments;
    CatalogFunction m_catalog;
    AnalyzeFunction m_analyze;

    // Published.
    std::vector<kit::FileEntry> m_files;
    std::optional<std::string> m_selectedPath;
    kit::AstroImagePtr m_image;
    kit::ImagePreviewPtr m_preview;
    kit::ViewState m_viewState;
    std::optional<kit::ImageAnalysis> m_analysis;
    bool m_loading = false, m_reloading = false, m_preparing = false, m_analyzing = false;
    std::optional<std::string> m_error, m_notice, m_pixel;
    bool m_showCollection = false, m_showInspector = true;
    std::optional<kit::CanvasCommand> m_command;
    bool m_exporting = false;
    double m_exportProgress = 0;

    // Stored.
    std::shared_ptr<kit::Cancellation> m_exportCancellation;
    QPointer<QWidget> m_window;
    std::shared_ptr<kit::Cancellation> m_analysisCancel;
    std::string m_loadId, m_catalogId;
    std::optional<kit::SerialQueue::ItemId> m_saveWork;
    bool m_bootstrapped = false;
    std::vector<std::filesystem::path> m_openRoots;

    std::unique_ptr<ImageLoader> m_loader;
    // Last: destroyed first, so that no queued work outlives the fields.
    std::unique_ptr<kit::SerialQueue> m_catalogQueue, m_analysisQueue, m_cacheQueue;
};

}  // namespace sorvel::viewer
