/*
 * Builds the File, View and Help menus of one main window and keeps their enabled state in step
 * with the model. The table kRows is the single source of keys: add() looks each new item up by
 * its title, binds the keys as a real shortcut or, for canvas keys, only appends them to the text,
 * and menuShortcuts() turns the same rows into the Keyboard Shortcuts sheet. Each action made by
 * add() is kept in m_actions under the object name "menu:" plus its title, which is how action()
 * and refresh() find it. Enabled states change only when refresh() runs, and Open Recent is
 * rebuilt from the preferences each time it is about to show.
 */
#include "menus.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include "viewer/export_panel.h"
#include "viewer/preferences.h"
#include "viewer/viewer_model.h"

namespace fs = std::filesystem;

namespace sorvel::viewer {

namespace {

// Title, keys (portable text), whether the canvas binds them.
struct Row {
    const char* title;
    const char* keys;
    bool canvas;
};
// The order here is the row order of the shortcuts sheet. Titles must match the text passed to
// add() exactly, including the single ellipsis character in "Open…", because rowFor compares the
// whole string.
constexpr Row kRows[] = {
    {"New Window", "Ctrl+N", false},
    {"Open…", "Ctrl+O", false},
    {"Export…", "Ctrl+Shift+E", false},
    {"Settings…", "Ctrl+,", false},
    {"Close Window", "Ctrl+W", false},
    {"Quit", "Ctrl+Q", false},
    {"Zoom In", "Ctrl+=", true},
    {"Zoom Out", "Ctrl+-", true},
    {"Actual Size", "Ctrl+0", true},
    {"Fit to Window", "Ctrl+1", true},
    {"Previous View", "Ctrl+Alt+Z", false},
    {"Toggle Auto Stretch", "Ctrl+Alt+S", false},
    {"Analyze Image", "Ctrl+Alt+A", false},
    {"Previous Image", "PgUp", false},
    {"Next Image", "PgDown", false},
};

// Linear search by exact title. A title with no row, such as "Keyboard Shortcuts", gives null, and
// add() then leaves that item without keys.
const Row* rowFor(const QString& title) {
    for (const Row& r : kRows)
        if (title == QString::fromUtf8(r.title)) return &r;
    return nullptr;
}

}  // namespace

// Built on the first call and shared afterwards. Each portable key text is parsed by QKeySequence
// and rewritten as native text for display. Items missing from kRows never appear in the sheet.
const std::vector<MenuShortcut>& menuShortcuts() {
    static const std::vector<MenuShortcut> table = [] {
        std::vector<MenuShortcut> out;
        for (const Row& r : kRows)
            out.push_back(
                {QString::fromUtf8(r.title),
                 QKeySequence(QString::fromLatin1(r.keys)).toString(QKeySequence::NativeText),
                 r.canvas});
        return out;
    }();
    return table;
}

// Every menu item goes through here. The object name is the key that action() matches. Keeping the
// action in m_actions lets the constructor give all items the same shortcut context at the end.
QAction* ViewerMenus::add(QMenu* menu, const QString& title) {
    QAction* a = menu->addAction(title);
    a->setObjectName(QStringLiteral("menu:") + title);
    if (const Row* r = rowFor(title)) {
        const QKeySequence keys(QString::fromLatin1(r->keys));
        if (r->canvas)
            // Shown after a tab, the keys sit in the shortcut column without
            // binding them a second time.
            a->setText(title + QLatin1Char('\t') + keys.toString(QKeySequence::NativeText));
        else
            a->setShortcut(keys);
    }
    m_actions.push_back(a);
    return a;
}

// QObject(&window) makes the window the parent, so the menus are destroyed with it.
ViewerMenus::ViewerMenus(QMainWindow& window, ViewerModel& model, ExportFlow& exportFlow)
    : QObject(&window), m_window(window), m_model(model), m_export(exportFlow) {
    QMenuBar* bar = window.menuBar();

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    connect(add(file, QStringLiteral("New Window")), &QAction::triggered, this,
            &ViewerMenus::newWindowRequested);
    connect(add(file, QStringLiteral("Open…")), &QAction::triggered, &model,
            &ViewerModel::openPanel);
    // Open Recent is a submenu, not an add() item, so it has no keys and is absent from m_actions.
    // It is filled once now and again on each aboutToShow, so it reflects documents added since it
    // was last opened.
    m_recent = file->addMenu(QStringLiteral("Open Recent"));
    m_recent->setObjectName(QStringLiteral("menu:Open Recent"));
    connect(m_recent, &QMenu::aboutToShow, this, &ViewerMenus::rebuildRecent);
    rebuildRecent();
    file->addSeparator();
    connect(add(file, QStringLiteral("Export…")), &QAction::triggered, &exportFlow,
            &ExportFlow::exportPanel);
    connect(add(file, QStringLiteral("Settings…")), &QAction::triggered, this,
            &ViewerMenus::settingsRequested);
    file->addSeparator();
    connect(add(file, QStringLiteral("Close Window")), &QAction::triggered, &window,
            &QWidget::close);
    QAction* quit = add(file, QStringLiteral("Quit"));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &ViewerMenus::quitRequested);

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    // Items added through this lambda go into m_imageShown, which refresh() enables as a group.
    // Analyze Image and Previous/Next Image are added outside the lambda because their rules
    // differ.
    auto image = [&](const char* title, void (ViewerModel::*slot)()) {
        QAction* a = add(view, QString::fromUtf8(title));
        connect(a, &QAction::triggered, &model, slot);
        m_imageShown.push_back(a);
    };
    image("Zoom In", &ViewerModel::zoomIn);
    image("Zoom Out", &ViewerModel::zoomOut);
    view->addSeparator();
    image("Actual Size", &ViewerModel::actualSize);
    image("Fit to Window", &ViewerModel::fitToWindow);
    image("Previous View", &ViewerModel::restorePreviousView);
    view->addSeparator();
    image("Toggle Auto Stretch", &ViewerModel::toggleStretch);
    connect(add(view, QStringLiteral("Analyze Image")), &QAction::triggered, &model,
            &ViewerModel::measure);
    view->addSeparator();
    // The model is the context object, so the connection ends if the model is destroyed.
    connect(add(view, QStringLiteral("Previous Image")), &QAction::triggered, &model,
            [this] { m_model.navigate(-1); });
    connect(add(view, QStringLiteral("Next Image")), &QAction::triggered, &model,
            [this] { m_model.navigate(+1); });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    connect(add(help, QStringLiteral("Keyboard Shortcuts")), &QAction::triggered, this,
            [this] { showShortcuts(); });

    // This runs after every add(), so it covers each item. With window context, a shortcut fires
    // only while the focus is inside this window, so each open window handles its own keys.
    for (QAction* a : m_actions) a->setShortcutContext(Qt::WindowShortcut);
    // The first refresh makes the items match the model from the start; for example, the zoom
    // items are disabled when no image is shown.
    refresh();
}

// Returns null for a title never passed to add(), including "Open Recent". refresh() uses the
// result without checking, so every title it names must be an added item.
QAction* ViewerMenus::action(const QString& title) const {
    for (QAction* a : m_actions)
        if (a->objectName() == QStringLiteral("menu:") + title) return a;
    return nullptr;
}

// View items need only imageInfo(). Export and Analyze need image() to be set as well, and Export
// is also disabled while an export runs.
void ViewerMenus::refresh() {
    const bool shown = m_model.imageInfo().has_value();
    for (QAction* a : m_imageShown) a->setEnabled(shown);
    const bool full = static_cast<bool>(m_model.image());
    action(QStringLiteral("Export…"))->setEnabled(full && !m_model.exporting());
    // Enabled during a measurement too: the model ignores a second request.
    action(QStringLiteral("Analyze Image"))->setEnabled(full);
    // Previous and Next are enabled whenever the model's file list is non-empty.
    const bool files = !m_model.files().empty();
    action(QStringLiteral("Previous Image"))->setEnabled(files);
    action(QStringLiteral("Next Image"))->setEnabled(files);
}

// clear() removes the previous entries. Each entry shows the file name, with the full path as its
// tooltip. The lambda captures the path by value, so it stays valid after later rebuilds.
void ViewerMenus::rebuildRecent() {
    m_recent->clear();
    for (const fs::path& file : m_model.preferences().recentDocuments()) {
        QAction* a = m_recent->addAction(QString::fromStdString(file.filename().string()));
        a->setToolTip(QString::fromStdString(file.string()));
        connect(a, &QAction::triggered, &m_model, [this, file] { m_model.open({file}); });
    }
    // The separator and Clear Menu are always added, even when the list is empty.
    m_recent->addSeparator();
    QAction* clear = m_recent->addAction(QStringLiteral("Clear Menu"));
    // Rebuilding right after the clear makes the menu show the empty list at once.
    connect(clear, &QAction::triggered, this, [this] {
        m_model.preferences().clearRecentDocuments();
        rebuildRecent();
    });
}

// The dialog deletes itself when closed. open() shows it modal to the window and returns straight
// away, so the returned pointer is valid only until the dialog closes.
QDialog* ViewerMenus::showShortcuts() {
    auto* sheet = new QDialog(&m_window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setObjectName(QStringLiteral("keyboardShortcuts"));
    sheet->setWindowTitle(QStringLiteral("Keyboard Shortcuts"));
    auto* column = new QVBoxLayout(sheet);
    const std::vector<MenuShortcut>& rows = menuShortcuts();
    auto* table = new QTableWidget(int(rows.size()), 2, sheet);
    table->setHorizontalHeaderLabels({QStringLiteral("Command"), QStringLiteral("Keys")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    for (int i = 0; i < int(rows.size()); ++i) {
        table->setItem(i, 0, new QTableWidgetItem(rows[size_t(i)].item));
        table->setItem(i, 1, new QTableWidgetItem(rows[size_t(i)].keys));
    }
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The Command column stretches to fill the table, and the Keys column is only as wide as its
    // longest entry.
    table->resizeColumnToContents(1);
    column->addWidget(table);
    auto* note = new QLabel(
        QStringLiteral("Arrow keys also move between images while the image has the focus."),
        sheet);
    note->setWordWrap(true);
    column->addWidget(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, sheet);
    // The only button is Close. Its rejected signal closes the sheet, and WA_DeleteOnClose then
    // deletes it.
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    column->addWidget(buttons);
    sheet->resize(440, 640);
    sheet->open();
    return sheet;
}

}  // namespace sorvel::viewer
