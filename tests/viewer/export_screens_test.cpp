// Not a check: renders the export dialog with its options, the range
// dialog, the settings dialog, the menus and the shortcuts sheet so that a
// person can look at them. Run by hand under a display with
// --gtest_also_run_disabled_tests and SORVEL_SCREENS_OUT (a folder).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMenu>
#include <QMenuBar>

#include "export_window_fixture.h"
#include "viewer/export_panel.h"
#include "viewer/menus.h"
#include "viewer/settings_dialog.h"

using namespace sorvel::viewer;

TEST(ExportScreens, DISABLED_RenderDialogsAndMenus) {
    const QString out = qEnvironmentVariable("SORVEL_SCREENS_OUT");
    // Every grab is written into this folder, so without it the test stops before a window is
    // made.
    ASSERT_FALSE(out.isEmpty());
    sorvel::test::WindowFixture f("export-screens");
    const auto source = f.night() / "M31.fits";
    // The float frame runs from -0.5 to 3 and has three undefined samples, matching the range
    // error built further down.
    sorvel::test::writeFrame(source, true, 3);
    ASSERT_TRUE(f.openAndWait({source}));
    f.window->resize(1200, 800);
    QTest::qWait(500);
    // Each grab waits 300 ms so that pending layout and paint events can land first; the name
    // becomes a file, so "settings" is saved as settings.png in the folder.
    const auto save = [&](QWidget* w, const char* name) {
        QTest::qWait(300);
        w->grab().save(out + QLatin1Char('/') + QString::fromLatin1(name) + ".png");
    };
    save(f.window, "window");

    ExportFlow& flow = *f.window->exportFlow();
    flow.exportPanel();
    ASSERT_NE(flow.panel(), nullptr);
    flow.panel()->resize(820, 560);
    save(flow.panel(), "export-dialog-tiff");
    // The format is switched to JPEG and formatChanged is then called directly, so the second
    // picture shows the options for JPEG.
    flow.accessory()->format()->setCurrentText(QStringLiteral("JPEG"));
    flow.accessory()->formatChanged();
    save(flow.panel(), "export-dialog-jpeg");
    flow.panel()->reject();

    // The error carries the written frame's range, -0.5 to 3, and its three undefined samples, so
    // the range dialog shows real numbers for this image.
    flow.resolveExportRange(sorvel::kit::ExportRangeError(-0.5f, 3.f, 3, 0), f.model().image(),
                            f.night() / "M31-export.tif", flow.defaultOptions());
    ASSERT_NE(flow.rangeDialog(), nullptr);
    save(flow.rangeDialog(), "range-dialog");
    flow.rangeDialog()->reject();

    SettingsDialog* settings = f.window->showSettings();
    save(settings, "settings");
    settings->clear();
    save(settings, "settings-cleared");
    settings->close();

    // Each top-level menu opens at the same spot; its picture is named from the title with '&'
    // removed and lower-cased, so "&File" gives menu-file.
    for (QAction* top : f.window->menuBar()->actions()) {
        QMenu* menu = top->menu();
        menu->popup(f.window->mapToGlobal(QPoint(20, 40)));
        save(menu, qPrintable(QStringLiteral("menu-") + top->text().remove('&').toLower()));
        menu->hide();
    }
    // The recent menu is rebuilt before it opens, so its picture lists the file opened above.
    f.window->menus()->rebuildRecent();
    QMenu* recent = f.window->menus()->recentMenu();
    recent->popup(f.window->mapToGlobal(QPoint(20, 40)));
    save(recent, "menu-open-recent");
    recent->hide();
    QDialog* sheet = f.window->menus()->showShortcuts();
    save(sheet, "shortcuts");
    sheet->close();
}
