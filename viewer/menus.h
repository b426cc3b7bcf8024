// The window's menu bar: File (New Window, Open…, Open Recent, Export…,
// Settings…, Close Window, Quit), View (zoom, previous view, stretch,
// analysis, previous/next image) and Help (Keyboard Shortcuts). Every item
// calls a model operation and takes its enable state from the model.
//
// Shortcuts are the desktop's: Ctrl for the command key, Alt for the option
// key. Previous and Next Image use Page Up and Page Down, as Linux image
// viewers do, because Ctrl+Alt+arrows switch workspaces. The four zoom keys
// (Ctrl+=, Ctrl+-, Ctrl+0, Ctrl+1) are handled by the canvas wherever the
// focus is in the window; their menu items only show the keys, so that a
// key press is never handled twice.
// Thread-safety: main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

class QAction;
class QDialog;
class QMainWindow;
class QMenu;

namespace sorvel::viewer {

class ViewerModel;
class ExportFlow;

// One row of the Keyboard Shortcuts sheet: the menu item and its keys as
// the desktop writes them.
struct MenuShortcut {
    QString item;
    QString keys;
    // The keys are bound by the canvas, not by the menu item.
    bool canvasKeys = false;
};
const std::vector<MenuShortcut>& menuShortcuts();

class ViewerMenus : public QObject {
    Q_OBJECT
public:
    ViewerMenus(QMainWindow& window, ViewerModel& model, ExportFlow& exportFlow);

    // The enable rules, read from the model.
    void refresh();
    // An item by its title ("Zoom In", "Export…", …), null when none.
    QAction* action(const QString& title) const;
    QMenu* recentMenu() const { return m_recent; }
    // Rebuilds Open Recent from the recent-documents list.
    void rebuildRecent();
    // The Help ▸ Keyboard Shortcuts sheet (a window-modal dialog).
    QDialog* showShortcuts();

signals:
    void newWindowRequested();
    void quitRequested();
    void settingsRequested();

private:
    QAction* add(QMenu* menu, const QString& title);

    QMainWindow& m_window;
    ViewerModel& m_model;
    ExportFlow& m_export;
    QMenu* m_recent = nullptr;
    std::vector<QAction*> m_actions;
    std::vector<QAction*> m_imageShown;
};

}  // namespace sorvel::viewer
