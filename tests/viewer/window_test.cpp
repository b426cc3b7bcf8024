// The window's bindings without a display (Qt's offscreen platform, so no
// canvas): toolbar texts and enable rules, the empty and failure states,
// the status bar's position and pixel texts while only a preview is shown,
// the export bar's texts, drops, and the close flush that unregisters the
// model. Real decodes of small FITS frames; settings and store in a
// temporary folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include "fits_writer.h"
#include "kit/canvas/preview_cache.h"
#include "temp_folder.h"
#include "viewer/file_list.h"
#include "viewer/notice_bar.h"
#include "viewer/preferences.h"
#include "viewer/router.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"
#include "export_window_fixture.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;

namespace {

// Writes a 64 × 48 16-bit FITS frame with a FILTER card. Pixel i holds 100 + (i·37 mod 900), so
// values stay within 100 to 999 and fit int16; for example, pixel 0 is 100 and pixel 25 is 125.
void writeFrame(const fs::path& file, const char* filter) {
    sorvel::test::ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 64;
    spec.height = 48;
    spec.cards.emplace_back("FILTER", filter);
    std::vector<std::int16_t> v(static_cast<size_t>(spec.width * spec.height));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(100 + (i * 37) % 900);
    sorvel::test::write_fits(file, spec, v);
}

using Fixture = sorvel::test::WindowFixture;

}  // namespace

// toolbarHelp takes an action id and, for the stretch action, its on or off state.
TEST(Window, ToolbarHelpTexts) {
    EXPECT_EQ(toolbarHelp("files"), QStringLiteral("Show or hide the file list"));
    EXPECT_EQ(toolbarHelp("open"), QStringLiteral("Open images or a folder (Ctrl+O)"));
    EXPECT_EQ(toolbarHelp("stretch", true),
              QStringLiteral("Auto Stretch: on. Adjust image brightness (Ctrl+Alt+S)"));
    EXPECT_EQ(toolbarHelp("stretch", false),
              QStringLiteral("Auto Stretch: off. Adjust image brightness (Ctrl+Alt+S)"));
    EXPECT_EQ(toolbarHelp("options"), QStringLiteral("Stretch and analysis options"));
    EXPECT_EQ(toolbarHelp("analyze"),
              QStringLiteral("Measure stars, FWHM, HFD and eccentricity (Ctrl+Alt+A)"));
    EXPECT_EQ(toolbarHelp("inspector"), QStringLiteral("Show or hide metadata and image analysis"));
    // The zoom-out text carries the minus sign, not a hyphen.
    EXPECT_EQ(QString::fromUtf8(kZoomHelp[0]), QStringLiteral("Zoom out (Ctrl+\u2212)"));
    // Progress below 0.85 reads as preparing; from 0.85 on it reads as writing.
    EXPECT_EQ(ExportBar::textFor(0.84), QStringLiteral("Preparing export…"));
    EXPECT_EQ(ExportBar::textFor(0.85), QStringLiteral("Writing export…"));
}

TEST(Window, EmptyFolderSaysSoAndDisablesTheFileToggle) {
    Fixture f("window-empty");
    EXPECT_EQ(f.window->emptyTitle()->text(), QStringLiteral("Open an image or folder"));
    // A folder with no images opens to an error, not an empty list. The open finishes
    // asynchronously, hence the wait of up to 10 s.
    f.model().open({f.night()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().error().has_value(); }, 10000));
    EXPECT_EQ(f.window->emptyTitle()->text(), QStringLiteral("Unable to open image"));
    EXPECT_EQ(f.window->emptyMessage()->text(), QString::fromUtf8(ViewerModel::kNoImagesText));
    // With no image, the file-list toggle is disabled, the zoom text is a dash and the status bar
    // holds only "Ready".
    EXPECT_FALSE(f.window->action("files")->isEnabled());
    EXPECT_EQ(f.window->zoomText(), QStringLiteral("—"));
    EXPECT_EQ(f.window->statusTexts(), QStringList{QStringLiteral("Ready")});
}

TEST(Window, TwoFramesBindListStatusAndToolbar) {
    Fixture f("window-two");
    writeFrame(f.night() / "a_ha.fits", "Ha");
    writeFrame(f.night() / "b_oiii.fits", "OIII");
    f.model().open({f.night()});
    ASSERT_TRUE(f.waitForImage());
    const auto& files = f.model().files();
    ASSERT_EQ(files.size(), 2u);

    // The title is the selected file's name; the first file, a_ha.fits, is selected on open.
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("a_ha.fits"));
    EXPECT_EQ(f.window->positionText(), QStringLiteral("1 / 2"));
    // The status bar shows the dimensions with a multiplication sign, and the channel kind.
    EXPECT_TRUE(f.window->statusTexts().contains(QStringLiteral("64 × 48")));
    EXPECT_TRUE(f.window->statusTexts().contains(QStringLiteral("Mono")));
    EXPECT_TRUE(f.window->action("files")->isEnabled());
    for (const char* id : {"zoomOut", "actualSize", "fitToWindow", "zoomIn", "stretch", "options"})
        EXPECT_TRUE(f.window->action(id)->isEnabled()) << id;
    EXPECT_TRUE(f.window->action("analyze")->isEnabled());
    EXPECT_EQ(f.window->action("stretch")->isChecked(), f.model().stretchEnabled());

    // The toolbar acts on the model.
    // (A folder of several files shows its list.)
    EXPECT_TRUE(f.model().showCollection());
    EXPECT_TRUE(f.window->action("files")->isChecked());
    EXPECT_TRUE(f.window->fileList()->isVisibleTo(f.window));
    // The files action flips showCollection on the model, and the list's visibility follows it.
    f.window->action("files")->trigger();
    EXPECT_FALSE(f.model().showCollection());
    EXPECT_FALSE(f.window->fileList()->isVisibleTo(f.window));
    f.window->action("files")->trigger();
    EXPECT_TRUE(f.window->fileList()->isVisibleTo(f.window));
    const bool stretch = f.model().stretchEnabled();
    f.window->action("stretch")->trigger();
    EXPECT_NE(f.model().stretchEnabled(), stretch);
    // The tooltip text tracks the new stretch state.
    EXPECT_EQ(f.window->action("stretch")->toolTip(), toolbarHelp("stretch", !stretch));
    f.window->action("zoomIn")->trigger();
    ASSERT_TRUE(f.model().command().has_value());
    EXPECT_EQ(f.model().command()->action, "zoom");
    // With no canvas offscreen, zoom in becomes a model command with an amount of √2.
    EXPECT_DOUBLE_EQ(f.model().command()->amount, 1.4142135623730951);
    f.window->action("inspector")->trigger();
    // The inspector starts shown, so one trigger hides it.
    EXPECT_FALSE(f.model().showInspector());
    EXPECT_FALSE(f.window->inspectorPane()->isVisibleTo(f.window));

    // The search finds the H-alpha frame by its label; the footer counts both.
    f.window->fileList()->searchField()->setText(QStringLiteral("α"));
    // The search narrows the rows to one while the footer still counts the whole collection.
    EXPECT_EQ(f.window->fileList()->filterModel()->rowCount(), 1);
    EXPECT_EQ(f.window->fileList()->countText(), QStringLiteral("2 images"));
    f.window->fileList()->searchField()->clear();

    // Once the second frame's preview is cached, choosing it shows the
    // preview at once; until the full image arrives, the pixel field says so
    // and Analyze waits.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return sorvel::kit::ImagePreviewCache::shared().preview(files[1].path) != nullptr; },
        20000));
    // Choosing a file whose preview is already cached shows that preview before the full image is
    // decoded.
    f.model().select(files[1].path, true);
    EXPECT_TRUE(f.model().preview() && !f.model().image());
    EXPECT_EQ(f.window->pixelText(), QStringLiteral("Loading full resolution…"));
    // Analyze stays disabled while only the preview is shown.
    EXPECT_FALSE(f.window->action("analyze")->isEnabled());
    EXPECT_EQ(f.window->positionText(), QStringLiteral("2 / 2"));
    ASSERT_TRUE(f.waitForImage());
    EXPECT_TRUE(f.window->action("analyze")->isEnabled());
}

TEST(Window, OneFrameHasNoPositionAndNoticeAndExportBarsFollowTheModel) {
    Fixture f("window-one");
    writeFrame(f.night() / "only.fits", "L");
    f.model().open({f.night() / "only.fits"});
    ASSERT_TRUE(f.waitForImage());
    // A single file shows no position at all rather than "1 / 1".
    EXPECT_EQ(f.window->positionText(), QString());

    f.model().setNotice(std::string("Image analysis: no stars"));
    EXPECT_TRUE(f.window->noticeBar()->isVisibleTo(f.window));
    EXPECT_EQ(f.window->noticeBar()->text(), QStringLiteral("Image analysis: no stars"));
    // Dismissing the bar clears the model's notice, and the bar then hides.
    f.window->noticeBar()->dismissButton()->click();
    EXPECT_FALSE(f.model().notice().has_value());
    EXPECT_FALSE(f.window->noticeBar()->isVisibleTo(f.window));

    f.model().setExporting(true);
    // At 0.85 the progress is on the writing side of the threshold.
    f.model().setExportProgress(0.85);
    EXPECT_TRUE(f.window->exportBar()->isVisibleTo(f.window));
    EXPECT_EQ(f.window->exportBar()->text(), QStringLiteral("Writing export…"));
    f.model().setExporting(false);
    EXPECT_FALSE(f.window->exportBar()->isVisibleTo(f.window));
}

TEST(Window, DroppedFilesOpenAndClosingFlushesAndUnregisters) {
    Fixture f("window-drop");
    writeFrame(f.night() / "dropped.fits", "R");
    QMimeData data;
    data.setUrls(
        {QUrl::fromLocalFile(QString::fromStdString((f.night() / "dropped.fits").string()))});
    // Drops are sent to the area that holds the empty state, which is where the window accepts
    // them.
    QWidget* area = f.window->emptyState()->parentWidget();
    const QPoint centre = area->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    // The drag-enter must be accepted, or a real drag would never deliver the drop.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(f.waitForImage());
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("dropped.fits"));

    // The window registered its model when shown; closing drops it.
    ViewerModel* model = &f.model();
    const auto models = AppRouter::models();
    EXPECT_NE(std::find(models.begin(), models.end(), model), models.end());
    // With delete-on-close off, the window survives close() so the fixture can still destroy it,
    // while closing still flushes the model and unregisters it from the router.
    f.window->setAttribute(Qt::WA_DeleteOnClose, false);
    f.window->close();
    const auto after = AppRouter::models();
    EXPECT_EQ(std::find(after.begin(), after.end(), model), after.end());
}
