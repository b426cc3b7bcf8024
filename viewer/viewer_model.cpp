/*
 * Drives the state of one viewer window. Opening roots catalogs them on a serial queue, selecting
 * a file reads its saved view and loads it through the ImageLoader, and analysis runs on a second
 * queue. Each result comes back to the main thread through a queued invokeMethod and is dropped
 * unless its id or token still matches the model's current one. View states go to the saved-state
 * store on a third queue, debounced by saveSoon and forced by flush before a selection change or
 * an open. Field changes end in publish, which emits one signal per changed group and then
 * changed().
 */
#include "viewer/viewer_model.h"

#include "viewer/preferences.h"
#include "viewer/router.h"

#include <QCoreApplication>
#include <QDir>

#include <unistd.h>
#include <cmath>
#include <future>

namespace fs = std::filesystem;
using sorvel::kit::AstroImage;
using sorvel::kit::Cancellation;
using sorvel::kit::FileCatalog;
using sorvel::kit::ImageAnalysis;
using sorvel::kit::ViewState;

namespace sorvel::viewer {

namespace {

constexpr const char* kCatalogLabel = "org.sorvel.viewer.catalog";
constexpr const char* kAnalysisLabel = "org.sorvel.viewer.analysis";
constexpr const char* kCacheLabel = "org.sorvel.viewer.cache";

// The fallback is used when the variable is unset, empty or relative; for example,
// XDG_DATA_HOME=data gives the fallback.
fs::path environmentDirectory(const char* variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable);
    return fs::path(
        (value.isEmpty() || !QDir::isAbsolutePath(value) ? fallback : value).toStdString());
}

}  // namespace

const fs::path& cacheRoot() {
    // Resolved once per process, so later changes to the variable do not move the store.
    static const fs::path root =
        environmentDirectory("XDG_DATA_HOME", QDir::homePath() + "/.local/share") / "SorvelViewer";
    return root;
}

const fs::path& scratchRoot() {
    static const fs::path root =
        environmentDirectory("TMPDIR", "/tmp") / ("SorvelViewer-" + std::to_string(::getpid()));
    return root;
}

QStringList ViewerModel::panelNameFilters() {
    return {
        "TIFF, FITS or XISF images (*.tif *.tiff *.fits *.fit *.fts *.fz "
        "*.gz *.xisf)",
        "TIFF images (*.tif *.tiff)", "FITS images (*.fits *.fit *.fts *.fz *.gz)",
        "XISF images (*.xisf)"};
}

// A null storage root or scratch directory takes the process default. The reload delay becomes 0
// when it is not finite or not positive; for example, 0.25 s gives 250 ms, and 0.0004 s rounds to
// 0 ms.
ViewerModel::ViewerModel(kit::ImagePreviewCache& previewCache, std::optional<fs::path> storageRoot,
                         std::optional<fs::path> scratchDirectory, Preferences& defaults,
                         double reloadDelaySeconds, std::unique_ptr<ImageLoader> loader,
                         QObject* parent)
    : QObject(parent),
      m_previewCache(previewCache),
      m_storageRoot(storageRoot ? *storageRoot : cacheRoot()),
      m_scratch(scratchDirectory ? *scratchDirectory : scratchRoot()),
      m_defaults(defaults),
      m_reloadDelay(std::chrono::milliseconds(
          std::isfinite(reloadDelaySeconds) && reloadDelaySeconds > 0
              ? static_cast<long long>(std::llround(reloadDelaySeconds * 1000.0))
              : 0)),
      m_catalog(kit::Core::catalog),
      m_analyze([](const AstroImage& image, const fs::path& store, uint32_t entries,
                   const Cancellation& cancellation) {
          // The default analysis keeps only the result part of image.analyze.
          return image.analyze(store, entries, cancellation).result;
      }),
      m_exportCancellation(std::make_shared<Cancellation>()),
      m_analysisCancel(std::make_shared<Cancellation>()),
      m_loader(loader ? std::move(loader) : std::make_unique<ImageLoader>(previewCache, m_scratch)),
      m_catalogQueue(std::make_unique<kit::SerialQueue>(kCatalogLabel)),
      m_analysisQueue(std::make_unique<kit::SerialQueue>(kAnalysisLabel)),
      m_cacheQueue(std::make_unique<kit::SerialQueue>(kCacheLabel)) {}

ViewerModel::~ViewerModel() {
    // Both cancellations are requested so that any background load or analysis can stop once the
    // model is gone.
    m_analysisCancel->cancel();
    m_loader->cancel();
}

// --- Derived ----------------------------------------------------------------

std::optional<kit::ImageInfo> ViewerModel::imageInfo() const {
    // The full image's info takes precedence over the preview's info.
    if (m_image) return m_image->info();
    if (m_preview) return m_preview->info();
    return std::nullopt;
}

std::optional<kit::FileEntry> ViewerModel::selected() const {
    const int index = selectedIndex();
    if (index < 0) return std::nullopt;
    return m_files[static_cast<size_t>(index)];
}

// This is a linear search by path. It gives -1 when nothing is selected or when the selected path
// is no longer in m_files.
int ViewerModel::selectedIndex() const {
    if (!m_selectedPath) return -1;
    for (size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].path == *m_selectedPath) return static_cast<int>(i);
    return -1;
}

bool ViewerModel::stretchEnabled() const {
    // A per-file override wins first, then the preference. After that comes linear detection on
    // the image, then on the preview. For example, with no override, the preference on and
    // likelyLinear false, the result is false.
    if (m_viewState.stretch) return *m_viewState.stretch;
    if (!m_defaults.automaticStretch()) return false;
    // Without copying the info: the window asks on every refresh.
    if (m_image) return m_image->info().display.likelyLinear;
    return m_preview && m_preview->info().display.likelyLinear;
}

bool ViewerModel::analysisOn() const {
    // A per-file override wins over the preference.
    if (m_viewState.analysis) return *m_viewState.analysis;
    return m_defaults.automaticAnalysis();
}

uint32_t ViewerModel::cacheEntries() const { return m_defaults.cacheEntryCount(); }

// --- Field writers
// ------------------------------------------------------------

void ViewerModel::publish(unsigned what) {
    // what is a bitmask of groups. changed() is always emitted, even when only Flags is set, which
    // has no signal of its own.
    if (what & Files) emit filesChanged();
    if (what & Selection) emit selectionChanged();
    if (what & Image) emit imageChanged();
    if (what & View) emit viewStateChanged();
    if (what & Analysis) emit analysisChanged();
    if (what & Messages) emit messagesChanged();
    if (what & Command) emit commandChanged();
    emit changed();
}

void ViewerModel::setViewState(const ViewState& state) { assign(m_viewState, state, View); }

void ViewerModel::setPixel(const std::optional<std::string>& text) {
    assign(m_pixel, text, Messages);
}

void ViewerModel::setNotice(const std::optional<std::string>& text) {
    assign(m_notice, text, Messages);
}

void ViewerModel::setPreparing(bool preparing) { assign(m_preparing, preparing, Flags); }

void ViewerModel::setCommand(const std::optional<kit::CanvasCommand>& command) {
    assign(m_command, command, Command);
}

void ViewerModel::setShowCollection(bool show) { assign(m_showCollection, show, Flags); }

void ViewerModel::setShowInspector(bool show) { assign(m_showInspector, show, Flags); }

void ViewerModel::setExporting(bool exporting) { assign(m_exporting, exporting, Flags); }

void ViewerModel::setExportProgress(double progress) { assign(m_exportProgress, progress, Flags); }

void ViewerModel::setExportCancellation(std::shared_ptr<Cancellation> token) {
    // A null token is ignored, so m_exportCancellation always holds a token.
    if (token) m_exportCancellation = std::move(token);
}

void ViewerModel::setWindow(QWidget* window) {
    m_window = window;
    updateWindow();
}

void ViewerModel::updateWindow() {
    // Without a selection, the title and file path are left as they are.
    if (!m_window || !m_selectedPath) return;
    const auto entry = selected();
    // kDefaultTitle is used when the selected path is not in the list.
    m_window->setWindowTitle(entry ? QString::fromStdString(entry->name) : kDefaultTitle);
    m_window->setWindowFilePath(QString::fromStdString(*m_selectedPath));
}

void ViewerModel::setCatalogFunction(CatalogFunction function) { m_catalog = std::move(function); }
void ViewerModel::setAnalyzeFunction(AnalyzeFunction function) { m_analyze = std::move(function); }
void ViewerModel::setLaunchArguments(std::optional<QStringList> arguments) {
    m_launchArguments = std::move(arguments);
}

// --- Bootstrap and open
// -------------------------------------------------------

void ViewerModel::bootstrap() {
    // Only the first call does anything. The order is: a pending panel, then pending files, then
    // launch arguments, then the saved session.
    if (m_bootstrapped) return;
    m_bootstrapped = true;
    if (AppRouter::pendingPanel()) {
        AppRouter::setPendingPanel(false);
        openPanel();
        return;
    }
    if (!AppRouter::pending().empty()) {
        AppRouter::setRestored();
        // The vector is cleared after the move because a moved-from vector is valid but its
        // contents are unspecified.
        std::vector<fs::path> files = std::move(AppRouter::pending());
        AppRouter::pending().clear();
        open(files);
        return;
    }
    // Only the first window restores anything.
    if (AppRouter::restored()) return;
    // The flag is set before the arguments are read, so a later window never reopens the launch
    // files.
    AppRouter::setRestored();

    const QStringList arguments =
        m_launchArguments ? *m_launchArguments : QCoreApplication::arguments();
    std::vector<fs::path> launch;
    // Argument 0 is skipped, and only absolute paths that exist are taken; for example, "img.fits"
    // or "-x" is skipped.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        std::error_code ignored;
        if (argument.startsWith('/') && fs::exists(argument.toStdString(), ignored))
            launch.emplace_back(argument.toStdString());
    }
    if (!launch.empty()) {
        open(launch);
        return;
    }

    if (!m_defaults.restoreSession()) return;
    const auto roots = m_defaults.sessionRoots();
    if (!roots) return;
    std::vector<fs::path> existing;
    for (const QString& root : *roots) {
        std::error_code ignored;
        // Empty and missing roots are skipped. If none remain, nothing is opened.
        if (!root.isEmpty() && fs::exists(root.toStdString(), ignored))
            existing.emplace_back(root.toStdString());
    }
    if (existing.empty()) return;
    std::optional<std::string> selection;
    // The stored selection is passed on; catalogDone uses it only if that file is still in the
    // catalog.
    if (const auto path = m_defaults.selectedPath()) selection = path->toStdString();
    open(existing, selection);
}

void ViewerModel::openPanel() {
    // A model with a window asks through its own signal. Otherwise the router asks the application
    // for a modal panel.
    if (m_window)
        emit openPanelRequested();
    else
        emit AppRouter::instance().openPanelRequested(QPointer<ViewerModel>(this));
}

void ViewerModel::openUrls(const QList<QUrl>& urls) {
    std::vector<fs::path> files;
    // Non-local URLs are dropped. If none are left, open() returns without effect.
    for (const QUrl& url : urls)
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    open(files);
}

void ViewerModel::open(const std::vector<fs::path>& roots,
                       const std::optional<std::string>& restoreSelection) {
    // An empty list keeps the current state untouched.
    if (roots.empty()) return;
    // The save runs before the reset while m_selectedPath still names the file being left.
    flush();
    m_loader->cancel();
    m_analysisCancel->cancel();
    // Fresh ids make any outstanding load or catalog result stale.
    m_loadId = kit::newUuid();
    m_catalogId = kit::newUuid();

    m_loading = true;
    m_reloading = false;
    m_preparing = false;
    m_error.reset();
    m_notice.reset();
    m_image.reset();
    m_preview.reset();
    m_viewState = ViewState{};
    m_analysis.reset();
    m_analyzing = false;
    m_pixel.reset();
    m_files.clear();
    m_selectedPath.reset();
    publish(All);

    // The lambda copies the catalog function, the roots and the id, so the work reads no model
    // fields on the queue. An exception becomes error text and result stays empty.
    auto work = [this, id = m_catalogId, catalog = m_catalog, roots, restoreSelection] {
        std::optional<FileCatalog> result;
        std::string error;
        try {
            result = catalog(roots);
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, id, result = std::move(result), error, roots, restoreSelection] {
                catalogDone(id, result, error, roots, restoreSelection);
            },
            Qt::QueuedConnection);
    };
    m_catalogQueue->post(std::move(work));
}

void ViewerModel::catalogDone(const std::string& catalogId,
                              const std::optional<FileCatalog>& catalog, const std::string& error,
                              const std::vector<fs::path>& roots,
                              const std::optional<std::string>& restoreSelection) {
    if (catalogId != m_catalogId) return;  // a newer open superseded this one
    m_loading = false;
    if (!catalog) {
        m_error = error;
        publish(Flags | Messages);
        return;
    }
    m_files = catalog->files;
    // The collection is shown for a catalog marked as a collection, or for more than one file.
    m_showCollection = catalog->collection || catalog->files.size() > 1;
    m_openRoots = roots;
    QStringList paths;
    for (const fs::path& root : roots) paths.append(QString::fromStdString(root.string()));
    // The session roots and recent documents are recorded only for a successful catalog, even one
    // without images.
    m_defaults.setSessionRoots(paths);
    for (const fs::path& root : roots) m_defaults.addRecentDocument(root);
    if (catalog->warnings.empty())
        m_notice.reset();
    else
        m_notice = catalog->warnings.front();
    // With no images, the error is shown and nothing is selected.
    if (m_files.empty()) {
        m_error = kNoImagesText;
        publish(Files | Flags | Messages);
        return;
    }
    publish(Files | Flags | Messages);

    // The first file is chosen unless restoreSelection names a listed file.
    std::string target = m_files.front().path;
    if (restoreSelection)
        for (const auto& entry : m_files)
            if (entry.path == *restoreSelection) {
                target = entry.path;
                break;
            }
    // carryView false makes the selected file read its own saved view.
    select(target, false);
    // Selecting clears the notice; the catalog's warning would otherwise
    // never be seen. A notice of the selection itself takes precedence.
    if (!catalog->warnings.empty() && !m_notice) setNotice(catalog->warnings.front());
}

// --- Selection and loading
// ----------------------------------------------------

void ViewerModel::select(const std::string& path, bool carryView) {
    // Reselecting the current path does nothing, and a path not in m_files is ignored.
    if (m_selectedPath && *m_selectedPath == path) return;
    bool listed = false;
    for (const auto& entry : m_files) listed = listed || entry.path == path;
    if (!listed) return;

    std::optional<ViewState> carried;
    // A view is carried over only when moving from an existing selection with the keep-view
    // preference on.
    if (carryView && m_selectedPath && m_defaults.keepCollectionView()) carried = m_viewState;

    flush();  // the view of the image being left is stored before the next is read
    cancelAnalysis();
    m_loadId = kit::newUuid();

    // A cached preview is shown at once and the full load waits m_reloadDelay; without one, the
    // load starts immediately.
    kit::ImagePreviewPtr cached = m_previewCache.preview(path);

    m_selectedPath = path;
    m_defaults.setSelectedPath(QString::fromStdString(path));

    // loading means nothing is shown yet, and reloading means a cached preview is on screen while
    // the full image loads.
    m_loading = !cached;
    m_reloading = static_cast<bool>(cached);
    m_preparing = false;
    m_image.reset();
    m_preview = cached;
    m_analysis.reset();
    m_analyzing = false;
    m_error.reset();
    m_notice.reset();
    m_pixel.reset();
    m_command.reset();

    if (carried) {
        m_viewState = *carried;
    } else {
        try {
            // "get" returns the saved view or nullopt, which becomes a default ViewState. On
            // failure, the default is used and the error goes to the notice.
            m_viewState = kit::Core::cache<std::optional<ViewState>>(m_storageRoot, "get", path,
                                                                     std::nullopt, cacheEntries())
                              .value_or(ViewState{});
        } catch (const std::exception& e) {
            m_viewState = ViewState{};
            m_notice = std::string(kSavedViewUnavailable) + e.what();
        }
    }
    publish(All);
    updateWindow();

    m_loader->load(path, cached ? m_reloadDelay : std::chrono::milliseconds(0),
                   [this, id = m_loadId, hadCached = static_cast<bool>(cached)](LoadResult result) {
                       loadDone(id, hadCached, std::move(result));
                   });
}

void ViewerModel::loadDone(const std::string& loadId, bool hadCachedPreview, LoadResult result) {
    if (loadId != m_loadId) return;
    m_loading = false;
    m_reloading = false;
    if (!result.ok()) {
        const std::string description = result.errorMessage();
        // When a preview is already shown, the failure becomes a notice rather than an error that
        // would replace it.
        if (imageShown())
            m_notice = std::string(kFullResolutionUnavailable) + description;
        else
            m_error = description;
        publish(Flags | Messages);
        return;
    }
    // preparing is set only when no cached preview was shown before this load.
    m_preparing = !hadCachedPreview;
    m_preview = result.loaded.preview;
    m_image = result.loaded.image;
    publish(Flags | Image);
    // Analysis starts only after the full image is in place, and then the next file is prefetched.
    if (analysisOn()) measure();
    prefetchNext();
}

void ViewerModel::prefetchNext() {
    const int index = selectedIndex();
    if (index < 0 || static_cast<size_t>(index) + 1 >= m_files.size()) return;
    // A prefetch happens only while the loader is idle and the next file has no cached preview.
    // The last file has no next file.
    if (m_loader->isLoading()) return;
    const std::string& next = m_files[static_cast<size_t>(index) + 1].path;
    if (m_previewCache.preview(next)) return;
    m_loader->prefetch(next);
}

void ViewerModel::navigate(int offset) {
    const int index = selectedIndex();
    if (index < 0) return;
    // The sum is widened to long long before the bounds check; for example, index 3 with offset -5
    // gives -2, which is rejected.
    const long long target = static_cast<long long>(index) + offset;
    if (target < 0 || target >= static_cast<long long>(m_files.size())) return;
    select(m_files[static_cast<size_t>(target)].path, true);
}

// --- Analysis
// -------------------------------------------------------------------

void ViewerModel::cancelAnalysis() { m_analysisCancel->cancel(); }

void ViewerModel::measure() {
    // A measurement needs the full image, and only one runs at a time.
    if (!m_image || m_analyzing) return;
    m_analysisCancel->cancel();
    auto token = std::make_shared<Cancellation>();
    // The new token replaces the old one, which was cancelled; an older measurement's completion
    // then fails the token check below.
    m_analysisCancel = token;
    m_analyzing = true;
    publish(Analysis | Flags);

    // The image pointer, store root and entry count are copied in, so the work reads no model
    // fields on the analysis queue.
    auto work = [this, token, id = m_loadId, image = m_image, analyze = m_analyze,
                 root = m_storageRoot, entries = cacheEntries()] {
        std::optional<ImageAnalysis> result;
        std::string error;
        try {
            result = analyze(*image, root, entries, *token);
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, token, id, result = std::move(result), error] {
                // A newer selection or measurement owns the state now.
                if (id != m_loadId || token != m_analysisCancel) return;
                m_analyzing = false;
                // A missing result gives a notice only while analysis is still wanted. A
                // measurement turned off in the meantime ends silently.
                if (result)
                    m_analysis = result;
                else if (analysisOn())
                    m_notice = std::string(kAnalysisFailed) + error;
                publish(Analysis | Flags | Messages);
            },
            Qt::QueuedConnection);
    };
    m_analysisQueue->post(std::move(work));
}

void ViewerModel::toggleAnalysis() {
    // The override is the inverse of the effective value; for example, with the preference on and
    // no override, the override becomes false.
    m_viewState.analysis = !analysisOn();
    publish(View);
    if (analysisOn()) {
        measure();
    } else {
        cancelAnalysis();
        if (m_analyzing) {
            m_analyzing = false;
            publish(Analysis | Flags);
        }
    }
    saveSoon();
}

void ViewerModel::preferencesChanged() {
    publish(View);  // stretchEnabled and analysisOn are re-read
    if (analysisOn()) {
        // A new measurement starts only if there is no result and none is running.
        if (!m_analysis && !m_analyzing) measure();
    } else {
        cancelAnalysis();
        if (m_analyzing) {
            m_analyzing = false;
            publish(Analysis | Flags);
        }
    }
}

// --- The saved-state store
// ------------------------------------------------------

std::string ViewerModel::saveState(const fs::path& root, const std::string& path,
                                   const ViewState& state, uint32_t entries) {
    // Errors are returned as text, so queued work never throws.
    try {
        (void)kit::Core::cacheValue(root, "save", path, state, entries);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

void ViewerModel::saveSoon() {
    // Debounce: a pending save is cancelled and replaced by one that runs kSaveDelay later with
    // the current view.
    if (m_saveWork) m_cacheQueue->cancel(*m_saveWork);
    m_saveWork.reset();
    // Nothing is saved unless a file is selected and an image is shown.
    if (!m_selectedPath || !imageShown()) return;
    auto work = [this, state = m_viewState, root = m_storageRoot, path = *m_selectedPath,
                 entries = cacheEntries()] {
        std::string error = saveState(root, path, state, entries);
        if (error.empty()) return;
        // A failed save is reported on the main thread through setNotice.
        QMetaObject::invokeMethod(
            this, [this, error] { setNotice(std::string(kSaveFailed) + error); },
            Qt::QueuedConnection);
    };
    m_saveWork = m_cacheQueue->postAfter(kSaveDelay, std::move(work));
}

void ViewerModel::flush() {
    if (m_saveWork) m_cacheQueue->cancel(*m_saveWork);
    m_saveWork.reset();
    if (!m_selectedPath || !imageShown()) return;
    // On the cache queue, so that it lands after every save queued before it.
    std::promise<std::string> done;
    std::future<std::string> error = done.get_future();
    m_cacheQueue->post(
        [&done, root = m_storageRoot, path = *m_selectedPath, state = m_viewState,
         entries = cacheEntries()] { done.set_value(saveState(root, path, state, entries)); });
    // This blocks the main thread until the cache queue runs this task. done stays in this frame
    // until get() returns, which happens after set_value.
    const std::string failure = error.get();
    if (!failure.empty()) setNotice(std::string(kSaveFailed) + failure);
}

void ViewerModel::restorePreviousView() {
    if (!m_selectedPath || !imageShown()) return;
    flush();  // the current view becomes the newest history entry
    std::vector<ViewState> history;
    try {
        history = kit::Core::cache<std::vector<ViewState>>(
            m_storageRoot, "history", *m_selectedPath, std::nullopt, cacheEntries());
    } catch (const std::exception& e) {
        setNotice(std::string(e.what()));
        return;
    }
    // The last history entry is the view just flushed, so at least two are needed; for example,
    // with three entries, index 1 is restored.
    if (history.size() < 2) return;
    m_viewState = history[history.size() - 2];
    m_command.reset();
    publish(View | Command);
    // The restored view is saved, so it becomes the newest history entry.
    saveSoon();
}

// --- The canvas and the window's commands
// ------------------------------------------

void ViewerModel::canvasState(const ViewState& state) {
    // Canvas reports are ignored until an image is shown.
    if (!imageShown()) return;
    setViewState(state);
    saveSoon();
}

void ViewerModel::canvasError(const std::string& text) {
    m_notice = text;
    m_preparing = false;
    publish(Messages | Flags);
}

void ViewerModel::zoomIn() {
    setCommand(kit::CanvasCommand::make("zoom", kit::ViewerInput::kZoomStep));
}
void ViewerModel::zoomOut() {
    setCommand(kit::CanvasCommand::make("zoom", kit::ViewerInput::kZoomOutStep));
}
void ViewerModel::actualSize() { setCommand(kit::CanvasCommand::make("actual")); }
void ViewerModel::fitToWindow() { setCommand(kit::CanvasCommand::make("fit")); }

void ViewerModel::toggleStretch() {
    ViewState state = m_viewState;
    // The override is the inverse of the effective value, so the first toggle always flips what is
    // on screen.
    state.stretch = !stretchEnabled();
    setViewState(state);
    saveSoon();
}

void ViewerModel::toggleLinked() {
    ViewState state = m_viewState;
    state.linked = !state.linked;
    setViewState(state);
    saveSoon();
}

void ViewerModel::useAutomaticStretch() {
    ViewState state = m_viewState;
    // Clearing the override returns to the preference and linear detection in stretchEnabled().
    state.stretch.reset();
    setViewState(state);
    saveSoon();
}

}  // namespace sorvel::viewer
