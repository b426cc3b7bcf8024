// Process-wide state shared by every viewer window: the live window models
// (weakly held), files and an open-panel request waiting for a window, the
// flag that the session was restored once, and the active model that
// external open requests and menu commands go to.
// Thread-safety: main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <vector>

namespace sorvel::viewer {

class ViewerModel;

class AppRouter : public QObject {
    Q_OBJECT
public:
    // The one router (for its signals); the static members below act on it.
    static AppRouter& instance();

    // Live models in registration order; a freed model is gone on its own.
    static std::vector<ViewerModel*> models();
    // Adding twice keeps one entry. The window adds its model when first
    // shown; the close handler flushes it and removes it.
    static void addModel(ViewerModel* model);
    static void removeModel(ViewerModel* model);

    // Files waiting for the next window's bootstrap.
    static std::vector<std::filesystem::path>& pending();
    // The next window to appear shows the open panel.
    static bool pendingPanel();
    static void setPendingPanel(bool pending);
    // The session or the launch files were handled; false -> true once.
    static bool restored();
    static void setRestored();

    // The model whose window is the key (active) window; else the one whose
    // window was key last (the main window); else the first model; else null.
    static ViewerModel* active();

    // Files opened from outside: opened in the active model (no selection to
    // restore), else kept in pending() for the next window. Empty: nothing.
    static void openExternal(const std::vector<std::filesystem::path>& files);
    // flush() of every live model (window close of all, quit, store clear).
    static void flushAll();

    // Back to the start state; only for tests (the application never resets).
    static void resetForTesting();

signals:
    // A model without a window asks for an application-modal open panel;
    // the application shows one and calls model->open() on confirmation.
    void openPanelRequested(QPointer<sorvel::viewer::ViewerModel> model);

private:
    AppRouter();
    void windowFocused();

    std::vector<QPointer<ViewerModel>> m_models;
    std::vector<std::filesystem::path> m_pending;
    bool m_pendingPanel = false;
    bool m_restored = false;
    QPointer<QWidget> m_mainWindow;
};

}  // namespace sorvel::viewer
