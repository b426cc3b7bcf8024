/*
 * Keeps one process-wide router, which the static functions reach through instance(). The router
 * holds the window models as QPointers, so a destroyed model reads as null and is dropped the next
 * time models() runs. Each focus change records which model's window was active last, and active()
 * falls back on that record when no model window is active. Files opened from outside go to the
 * active model, or wait in pending() until a window bootstraps.
 */
#include "viewer/router.h"

#include "viewer/viewer_model.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWindow>

#include <algorithm>

namespace fs = std::filesystem;

namespace sorvel::viewer {

// The connection is made only if a QGuiApplication exists when the router is first built; without
// one, m_mainWindow is never set and active() falls through to the first model.
AppRouter::AppRouter() {
    // The "main window" is the window that was key last: remember it each
    // time a window of a model takes the focus.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::focusWindowChanged, this, &AppRouter::windowFocused);
}

AppRouter& AppRouter::instance() {
    // Made on the first call and never deleted, so the reference stays valid for the rest of the
    // process.
    static AppRouter* router = new AppRouter();  // lives until the process ends
    return *router;
}

void AppRouter::windowFocused() {
    QWidget* key = QApplication::activeWindow();
    // Focus moving to a window that belongs to no model, such as a dialog, leaves the previous
    // main window in place.
    if (!key) return;
    for (const auto& model : m_models)
        if (model && model->window() == key) m_mainWindow = key;
}

std::vector<ViewerModel*> AppRouter::models() {
    auto& list = instance().m_models;
    // Pruning happens here, so every static function that needs live models calls this first.
    std::erase_if(list, [](const QPointer<ViewerModel>& model) { return model.isNull(); });
    std::vector<ViewerModel*> live;
    for (const auto& model : list) live.push_back(model.data());
    return live;
}

void AppRouter::addModel(ViewerModel* model) {
    if (!model) return;
    const auto live = models();
    // The check runs on the pruned list, so a second add of the same model is ignored.
    if (std::find(live.begin(), live.end(), model) != live.end()) return;
    instance().m_models.emplace_back(model);
}

void AppRouter::removeModel(ViewerModel* model) {
    std::erase_if(instance().m_models, [model](const QPointer<ViewerModel>& entry) {
        // This also drops entries whose models were already destroyed.
        return entry.isNull() || entry.data() == model;
    });
}

// Returns a reference, so callers append to the same vector and move files out of it.
std::vector<fs::path>& AppRouter::pending() { return instance().m_pending; }
bool AppRouter::pendingPanel() { return instance().m_pendingPanel; }
void AppRouter::setPendingPanel(bool pending) { instance().m_pendingPanel = pending; }
bool AppRouter::restored() { return instance().m_restored; }
void AppRouter::setRestored() { instance().m_restored = true; }

ViewerModel* AppRouter::active() {
    const auto live = models();
    if (live.empty()) return nullptr;
    if (QWidget* key = QApplication::activeWindow())
        for (ViewerModel* model : live)
            if (model->window() && model->window() == key) return model;
    if (QWidget* main = instance().m_mainWindow)
        for (ViewerModel* model : live)
            if (model->window() && model->window() == main) return model;
    // For example, with two models where neither window is active and the main window is closed,
    // the first registered model is used.
    return live.front();
}

void AppRouter::openExternal(const std::vector<fs::path>& files) {
    if (files.empty()) return;
    if (ViewerModel* model = active())
        model->open(files);
    else {
        auto& waiting = pending();
        // Files queue up here until a later bootstrap moves them out and opens them.
        waiting.insert(waiting.end(), files.begin(), files.end());
    }
}

void AppRouter::flushAll() {
    for (ViewerModel* model : models()) model->flush();
}

void AppRouter::resetForTesting() {
    AppRouter& router = instance();
    router.m_models.clear();
    router.m_pending.clear();
    router.m_pendingPanel = false;
    router.m_restored = false;
    router.m_mainWindow.clear();
}

}  // namespace sorvel::viewer
