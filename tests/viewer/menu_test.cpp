// The window's menus: every item's keys (each bound once, the canvas's zoom
// keys only shown), the enable rules, the actions reaching the model, Open
// Recent across runs, and the Keyboard Shortcuts sheet.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "export_window_fixture.h"
#include "kit/canvas/canvas_view.h"
#include "viewer/export_panel.h"
#include "viewer/menus.h"
#include "viewer/viewer_window.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;

namespace {

// Looks up an action by its visible title through the window's menus. A missing title records a
// non-fatal failure that names it, and the function still returns null, so a caller that must go
// on needs its own check first.
QAction* item(sorvel::test::WindowFixture& f, const char* title) {
    QAction* a = f.window->menus()->action(QString::fromUtf8(title));
    EXPECT_NE(a, nullptr) << title;
    return a;
}

}  // namespace

// For every listed item, a key the action owns must equal its shortcut(). A canvas zoom key is
// different: the action has no shortcut and only shows the key after a tab in its text. Then every
// action that is a child of the window, menu or not, is checked for repeated keys and for keys the
// canvas takes.
TEST(Menus, EveryShortcutIsBoundOnceAndTheCanvasKeysOnlyShown) {
    sorvel::test::WindowFixture f("menu-keys");
    struct Case {
        const char* title;
        const char* keys;
        // True for the canvas's zoom keys, which the menu only displays.
        bool shownOnly;
    };
    const Case cases[] = {
        {"New Window", "Ctrl+N", false},
        {"Open…", "Ctrl+O", false},
        {"Export…", "Ctrl+Shift+E", false},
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QAction* a = item(f, c.title);
        ASSERT_NE(a, nullptr);
        // The table's strings are portable key text such as "Ctrl+Shift+E", parsed here into a
        // sequence.
        const QKeySequence keys(QString::fromLatin1(c.keys));
        if (c.shownOnly) {
            EXPECT_TRUE(a->shortcut().isEmpty());
            // The shown hint is the native form of the key, so "Zoom In" must end in a tab
            // followed by Ctrl+= as the platform writes it.
            EXPECT_TRUE(
                a->text().endsWith(QLatin1Char('\t') + keys.toString(QKeySequence::NativeText)));
        } else {
            // An owned key must match exactly; a sequence with an extra key or modifier compares
            // unequal.
            EXPECT_EQ(a->shortcut(), keys);
        }
    }
    // No two actions of the window share keys, and none takes a key the
    // canvas handles (it would fire twice or not at all).
    const std::set<QString> canvasKeys = {QStringLiteral("Ctrl+="), QStringLiteral("Ctrl++"),
                                          QStringLiteral("Ctrl+-"), QStringLiteral("Ctrl+0"),
                                          QStringLiteral("Ctrl+1")};
    // Keys are compared as portable text, so the same key bound by two actions yields equal
    // strings. The canvas set lists both Ctrl+= and Ctrl++, so neither form of zoom-in may appear
    // here.
    std::set<QString> seen;
    for (QAction* a : f.window->findChildren<QAction*>()) {
        // shortcuts() also covers secondary bindings, which shortcut() alone would miss.
        for (const QKeySequence& k : a->shortcuts()) {
            const QString text = k.toString(QKeySequence::PortableText);
            // insert() reports false on a repeat, so a key bound twice fails and prints the key.
            EXPECT_TRUE(seen.insert(text).second) << text.toStdString();
            EXPECT_FALSE(canvasKeys.count(text)) << text.toStdString();
        }
    }
}

// Before anything is open, every image and file item and Export are off while Open stays on. After
// a two-frame folder loads, all of them turn on.
TEST(Menus, EnableRulesFollowTheModel) {
    sorvel::test::WindowFixture f("menu-enable");
    const char* imageItems[] = {"Zoom In",       "Zoom Out",      "Actual Size",
                                "Fit to Window", "Previous View", "Toggle Auto Stretch"};
    const char* fileItems[] = {"Previous Image", "Next Image"};
    for (const char* t : imageItems) EXPECT_FALSE(item(f, t)->isEnabled()) << t;
    for (const char* t : fileItems) EXPECT_FALSE(item(f, t)->isEnabled()) << t;
    EXPECT_FALSE(item(f, "Export…")->isEnabled());
    EXPECT_FALSE(item(f, "Analyze Image")->isEnabled());
    EXPECT_TRUE(item(f, "Open…")->isEnabled());

    // Two frames make a list. Previous Image is enabled at the first file even though triggering
    // it there changes nothing, so the enable rule depends on having a list, not on the position
    // in it.
    const fs::path a = f.night() / "a.fits", b = f.night() / "b.fits";
    sorvel::test::writeFrame(a);
    sorvel::test::writeFrame(b);
    ASSERT_TRUE(f.openAndWait({f.night()}));
    for (const char* t : imageItems) EXPECT_TRUE(item(f, t)->isEnabled()) << t;
    for (const char* t : fileItems) EXPECT_TRUE(item(f, t)->isEnabled()) << t;
    EXPECT_TRUE(item(f, "Export…")->isEnabled());
    EXPECT_TRUE(item(f, "Analyze Image")->isEnabled());

    // Analyze Image stays enabled while a measurement runs (the model
    // ignores the second request), unlike the toolbar button.
    std::atomic<bool> release{false};
    // Stands in for the measurement. It sleeps in 2 ms steps until the test sets `release` or the
    // run is cancelled, then calls check() and returns an empty analysis.
    f.model().setAnalyzeFunction([&](const sorvel::kit::AstroImage&, const fs::path&, uint32_t,
                                     const sorvel::kit::Cancellation& cancel) {
        while (!release && !cancel.isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancel.check();
        return sorvel::kit::ImageAnalysis{};
    });
    // The measurement starts here. While it runs, the menu item stays on but the window's
    // "analyze" action turns off.
    item(f, "Analyze Image")->trigger();
    ASSERT_TRUE(f.model().analyzing());
    EXPECT_TRUE(item(f, "Analyze Image")->isEnabled());
    EXPECT_FALSE(f.window->action(QStringLiteral("analyze"))->isEnabled());
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model().analyzing(); }, 10000));

    // While an export runs, Export… is off. Qt ignores trigger() on a disabled action, so no panel
    // is created.
    f.model().setExporting(true);
    EXPECT_FALSE(item(f, "Export…")->isEnabled());
    item(f, "Export…")->trigger();  // a disabled item does nothing
    EXPECT_EQ(f.window->exportFlow()->panel(), nullptr);
    f.model().setExporting(false);
    EXPECT_TRUE(item(f, "Export…")->isEnabled());
}

// Each view item must raise exactly one model command with the expected action and amount, and
// each command must get a new id. Toggle, Previous and Next are checked against the model's state
// instead.
TEST(Menus, ItemsRunTheModelOperationsOnce) {
    sorvel::test::WindowFixture f("menu-run");
    const fs::path a = f.night() / "a.fits", b = f.night() / "b.fits";
    sorvel::test::writeFrame(a);
    sorvel::test::writeFrame(b);
    ASSERT_TRUE(f.openAndWait({f.night()}));
    ASSERT_EQ(f.model().selectedPath(), a.string());

    int commands = 0;
    // Counts commandChanged signals; more than one per trigger would mean two handlers ran.
    QObject::connect(&f.model(), &ViewerModel::commandChanged, [&] { ++commands; });
    struct Case {
        const char* title;
        const char* action;
        double amount;
    };
    // Zoom steps multiply: sqrt(2) ≈ 1.41421 in and sqrt(0.5) ≈ 0.70711 out, so one step in and
    // one out return to the start. Actual Size and Fit carry amount 0.
    const Case cases[] = {{"Zoom In", "zoom", std::sqrt(2.0)},
                          {"Zoom Out", "zoom", std::sqrt(0.5)},
                          {"Actual Size", "actual", 0},
                          {"Fit to Window", "fit", 0}};
    std::set<std::string> ids;
    for (const Case& c : cases) {
        const int before = commands;
        item(f, c.title)->trigger();
        EXPECT_EQ(commands, before + 1) << c.title;
        ASSERT_TRUE(f.model().command().has_value());
        EXPECT_EQ(f.model().command()->action, c.action);
        EXPECT_NEAR(f.model().command()->amount, c.amount, 1e-12);
        // Ids must differ across all four commands, so the canvas can tell a repeated command from
        // the old one.
        EXPECT_TRUE(ids.insert(f.model().command()->id).second) << "fresh id";
    }

    // Reads the current state first, because the check only requires that the toggle flips it.
    const bool stretch = f.model().stretchEnabled();
    item(f, "Toggle Auto Stretch")->trigger();
    EXPECT_EQ(f.model().stretchEnabled(), !stretch);

    // Previous on the first file does nothing; Next moves on; Next on the
    // last does nothing.
    item(f, "Previous Image")->trigger();
    // a.fits is the first file (checked above), so Previous leaves it selected.
    EXPECT_EQ(f.model().selectedPath(), a.string());
    item(f, "Next Image")->trigger();
    EXPECT_EQ(f.model().selectedPath(), b.string());
    item(f, "Next Image")->trigger();
    // b.fits is the last of two files, so a second Next leaves it selected.
    EXPECT_EQ(f.model().selectedPath(), b.string());

    // Export… opens the save dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().image() && !f.model().loading(); }, 20000));
    item(f, "Export…")->trigger();
    ASSERT_NE(f.window->exportFlow()->panel(), nullptr);
    // Rejecting the panel closes it before the fixture is torn down.
    f.window->exportFlow()->panel()->reject();
}

// A file opened in one window must appear in Open Recent of a later window built over the same
// preferences. The later window must reopen the file from there, and Clear Menu must empty both
// the menu and the stored list.
TEST(Menus, OpenRecentListsFilesOfAnEarlierWindowAndClears) {
    sorvel::test::WindowFixture f("menu-recent");
    const fs::path a = f.night() / "a.fits";
    sorvel::test::writeFrame(a);
    ASSERT_TRUE(f.openAndWait({a}));
    // Deleting the window ends the first run; f.window is reassigned just below.
    delete f.window;

    // A later window (same preferences and list, as in a new run).
    f.window = f.makeWindow();
    QMenu* recent = f.window->menus()->recentMenu();
    // Rebuilt explicitly so that the entries come from the stored list before any are read.
    f.window->menus()->rebuildRecent();
    QAction* entry = nullptr;
    // Entries are matched by file name; if two match, the last one wins.
    for (QAction* x : recent->actions())
        if (x->text() == QStringLiteral("a.fits")) entry = x;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(recent->actions().back()->text(), QStringLiteral("Clear Menu"));
    entry->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().image() && !f.model().loading(); }, 20000));
    EXPECT_EQ(f.model().selectedPath(), a.string());

    // The last action is Clear Menu, as checked above.
    recent->actions().back()->trigger();
    f.window->menus()->rebuildRecent();
    // After clearing and rebuilding, only the divider and Clear Menu remain: 2 actions.
    EXPECT_EQ(recent->actions().size(), 2) << "divider and Clear Menu only";
    EXPECT_TRUE(f.preferences.recentDocuments().empty());
}

// The sheet must have one row per entry of menuShortcuts(). Each action that owns a key must
// appear under its title with the key in native text.
TEST(Menus, KeyboardShortcutsSheetListsEveryBoundKey) {
    sorvel::test::WindowFixture f("menu-sheet");
    QDialog* sheet = f.window->menus()->showShortcuts();
    auto* table = sheet->findChild<QTableWidget*>();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), int(menuShortcuts().size()));
    std::map<QString, QString> rows;
    // Maps each title to its key text; a repeated title keeps its last row.
    for (int r = 0; r < table->rowCount(); ++r)
        rows[table->item(r, 0)->text()] = table->item(r, 1)->text();
    for (QAction* a : f.window->findChildren<QAction*>()) {
        // The display-only zoom items have no shortcut and are skipped; Zoom In is checked on its
        // own below.
        if (a->shortcut().isEmpty()) continue;
        // Takes the text before the tab, which strips a displayed key hint from the title.
        const QString title = a->text().section(QLatin1Char('\t'), 0, 0);
        ASSERT_TRUE(rows.count(title)) << title.toStdString();
        EXPECT_EQ(rows[title], a->shortcut().toString(QKeySequence::NativeText));
    }
    // The sheet lists Ctrl+= for Zoom In even though the action itself binds no key.
    EXPECT_EQ(rows[QStringLiteral("Zoom In")],
              QKeySequence(QStringLiteral("Ctrl+=")).toString(QKeySequence::NativeText));
    sheet->close();
}

// The canvas binds the zoom keys window-wide; the menu only shows them. One
// key press must zoom once, from the canvas and from elsewhere in the
// window. Needs the canvas, so a display (runs under xvfb-run with
// QT_QPA_PLATFORM=xcb; skipped on the offscreen platform).
TEST(Menus, ZoomKeysActOnceWhereverTheFocusIs) {
    if (!ViewerWindow::canvasAvailable()) GTEST_SKIP() << "no canvas on this platform";
    sorvel::test::WindowFixture f("menu-zoom-keys");
    const fs::path source = f.night() / "a.fits";
    // Writes a 640 × 480 frame for the canvas to show.
    sorvel::test::writeFrame(source, false, 0, 640, 480);
    ASSERT_TRUE(f.openAndWait({source}));
    f.window->resize(1200, 800);
    f.window->activateWindow();
    // Key clicks reach window shortcuts only once the window is active, so this waits for
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window));
    ASSERT_NE(f.window->canvas(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model().preparing(); }, 10000));
    item(f, "Actual Size")->trigger();
    // Actual Size gives a known start of exactly 1.0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().viewState().zoom == 1.0; }, 5000));

    QTest::keyClick(f.window->canvas(), Qt::Key_Equal, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().viewState().zoom != 1.0; }, 5000));
    // 300 ms lets any second handler act. One step gives 1.41421; two steps would give 2.0.
    QTest::qWait(300);  // a second handler would have acted by now
    EXPECT_NEAR(f.model().viewState().zoom, std::sqrt(2.0), 1e-9);

    // The same check with the focus away from the canvas. One step gives 1.41421 × 0.70711 = 1.0;
    // a doubled step would give 0.5.
    QTest::keyClick(f.window->statusBarWidget(), Qt::Key_Minus, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::abs(f.model().viewState().zoom - std::sqrt(2.0)) > 1e-9; }, 5000));
    QTest::qWait(300);
    EXPECT_NEAR(f.model().viewState().zoom, 1.0, 1e-9);
}
