// The real window under Xvfb: what it shows empty, on a sample night, with
// a notice, and on a folder holding a file that is no image; keyboard
// browsing through the list with the next file prefetched; and closing a
// window and quitting while a decode, a measurement and a save are under
// way. Screenshots go to $SORVEL_SCREENS_DIR when it is set.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QProcess>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <set>

#include "kit/canvas/canvas_view.h"
#include "kit/canvas/preview_cache.h"
#include "temp_folder.h"
#include "viewer/application.h"
#include "viewer/file_list.h"
#include "viewer/notice_bar.h"
#include "viewer/router.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;

namespace {

ViewerApplication& app() { return *static_cast<ViewerApplication*>(QApplication::instance()); }

void screenshot(QWidget* window, const char* name) {
    const QString dir = qEnvironmentVariable("SORVEL_SCREENS_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    window->grab().save(dir + QLatin1Char('/') + QString::fromLatin1(name));
}

// The sample night, generated once per run.
const fs::path& sampleNight() {
    static const fs::path folder = [] {
        const fs::path out = fs::temp_directory_path() / "sample-night";
        QProcess generator;
        generator.start(QStringLiteral(SORVEL_SAMPLE_NIGHT),
                        {QString::fromStdString(out.string())});
        generator.waitForFinished(120000);
        return out;
    }();
    return folder;
}

// Shows the image of the selection on the canvas and reports its first picture.
bool waitForPicture(ViewerModel* model, int timeout_ms = 60000) {
    return QTest::qWaitFor(
        [model] { return model->image() && !model->loading() && !model->preparing(); }, timeout_ms);
}

// Distinct colours of the canvas: a drawn frame has many, an empty one few.
size_t canvasColours(ViewerWindow* window) {
    const QImage picture = window->canvas()->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4) colours.insert(picture.pixel(x, y));
    return colours.size();
}

// A new window; those a failed test left open are closed first.
ViewerWindow* openWindow() {
    for (ViewerWindow* old : app().windows()) old->close();
    QTest::qWait(20);
    ViewerWindow* window = app().newWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
}

}  // namespace

TEST(WindowGl, EmptyStateInvitesToOpen) {
    ViewerWindow* window = openWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Sorvel Viewer"));
    EXPECT_TRUE(window->emptyState()->isVisible());
    EXPECT_EQ(window->emptyTitle()->text(), QStringLiteral("Open an image or folder"));
    EXPECT_EQ(window->emptyMessage()->text(), QStringLiteral("TIFF · FITS · XISF"));
    EXPECT_EQ(window->statusTexts(), QStringList{QStringLiteral("Ready")});
    EXPECT_FALSE(window->action("files")->isEnabled());
    EXPECT_TRUE(window->action("open")->isEnabled());
    for (const char* id : {"zoomIn", "stretch", "options", "analyze"})
        EXPECT_FALSE(window->action(id)->isEnabled()) << id;
    EXPECT_TRUE(window->action("inspector")->isChecked());
    // Every toolbar item has a drawn icon, never an empty square.
    for (const char* id : {"files", "open", "zoomOut", "actualSize", "fitToWindow", "zoomIn",
                           "stretch", "options", "analyze", "inspector"})
        EXPECT_FALSE(window->action(id)->icon().pixmap(18, 18).toImage().isNull()) << id;
    screenshot(window, "empty.png");
    window->close();
}

TEST(WindowGl, SampleNightShowsFirstFrameListAndStatus) {
    ASSERT_TRUE(fs::is_directory(sampleNight()));
    ViewerWindow* window = openWindow();
    ViewerModel* model = window->model();
    model->open({sampleNight()});
    ASSERT_TRUE(waitForPicture(model));
    model->setShowCollection(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvasColours(window) > 50; }, 20000));

    const auto& files = model->files();
    ASSERT_GT(files.size(), 1u);
    EXPECT_EQ(window->windowTitle(), QString::fromStdString(files.front().name));
    EXPECT_TRUE(window->fileList()->isVisible());
    EXPECT_EQ(window->fileList()->countText(),
              QString::number(files.size()) + QStringLiteral(" images"));
    EXPECT_EQ(window->positionText(), QStringLiteral("1 / ") + QString::number(files.size()));
    EXPECT_TRUE(window->zoomText().endsWith(QLatin1Char('%')));
    EXPECT_TRUE(window->statusTexts().contains(QStringLiteral("1200 × 800")));
    EXPECT_TRUE(window->action("stretch")->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->action("analyze")->isEnabled(); }, 60000));
    EXPECT_EQ(window->action("stretch")->toolTip().startsWith(QStringLiteral("Auto Stretch: on")),
              model->stretchEnabled());
    // Tall enough for the inspector's site map below its sections.
    window->resize(1280, 1150);
    QTest::qWait(300);
    screenshot(window, "sample-night.png");
    window->resize(1200, 800);

    // A notice appears beneath the image and goes when dismissed.
    model->setNotice(std::string("Full-resolution image unavailable: the file changed on disk."));
    QApplication::processEvents();
    EXPECT_TRUE(window->noticeBar()->isVisible());
    screenshot(window, "notice.png");
    window->noticeBar()->dismissButton()->click();
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_FALSE(window->noticeBar()->isVisible());

    // Hiding the sidebar after widening it and showing it again keeps its width.
    window->splitter()->setSizes({250, 700, 290});
    const int widened = window->splitter()->sizes()[0];
    model->setShowCollection(false);
    EXPECT_FALSE(window->fileList()->isVisible());
    model->setShowCollection(true);
    EXPECT_EQ(window->splitter()->sizes()[0], widened);
    window->close();
}

TEST(WindowGl, KeyboardBrowsingSelectsAndPrefetchesTheNextFrame) {
    ViewerWindow* window = openWindow();
    ViewerModel* model = window->model();
    model->open({sampleNight()});
    ASSERT_TRUE(waitForPicture(model));
    model->setShowCollection(true);
    const auto files = model->files();
    ASSERT_GE(files.size(), 3u);
    QListView* list = window->fileList()->listView();
    list->setFocus();

    for (size_t i = 1; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(model->selectedPath(), files[i].path);
        EXPECT_EQ(window->windowTitle(), QString::fromStdString(files[i].name));
        ASSERT_TRUE(waitForPicture(model));
        // The frame after the shown one is decoded ahead into the preview cache.
        if (i + 1 < files.size()) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return sorvel::kit::ImagePreviewCache::shared().preview(files[i + 1].path) !=
                           nullptr;
                },
                60000));
        }
    }
    // The last frame stays selected: no wrap-around.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(model->selectedPath(), files.back().path);
    EXPECT_EQ(window->positionText(), QString::number(files.size()) + QStringLiteral(" / ") +
                                          QString::number(files.size()));
    window->close();
}

TEST(WindowGl, FolderWithABrokenFileShowsItsWarning) {
    sorvel::test::TempFolder folder("viewer-corpus");
    const fs::path corpus = SORVEL_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus";
    for (const char* name :
         {"fits/nebulosats_NGC3372-color-short.fits",
          "fits/zeseestar_Light_NGC7023_10.0s_IRCUT_20240730-224436.fit",
          "crossformat/graxpert_mono_16bit.xisf", "crossformat/graxpert_color_16bit.tiff"})
        fs::copy_file(corpus / name, folder.path() / fs::path(name).filename());
    // A foreign file under an image name: listed, with the probe's reason.
    const fs::path broken = folder.path() / "not_an_image.fits";
    fs::copy_file(corpus / "fits/sunpy_test_ana_NOT_FITS.fz", broken);

    ViewerWindow* window = openWindow();
    ViewerModel* model = window->model();
    model->open({folder.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->files().empty(); }, 30000));
    std::string names;
    for (const auto& file : model->files()) names += file.name + (file.error ? " (error) " : " ");
    EXPECT_EQ(model->files().size(), 5u) << names;
    model->setShowCollection(true);
    const auto* list = window->fileList()->listModel();
    const int row = list->rowOf(QString::fromStdString(broken.string()));
    ASSERT_GE(row, 0);
    EXPECT_FALSE(list->index(row).data(FileListModel::ErrorRole).toString().isEmpty());
    ASSERT_TRUE(waitForPicture(model));
    screenshot(window, "corpus-broken.png");

    // Choosing the broken file says why in place of the image.
    model->select(broken.string(), true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !model->loading() && model->error().has_value(); }, 30000));
    EXPECT_EQ(window->emptyTitle()->text(), QStringLiteral("Unable to open image"));
    EXPECT_EQ(window->emptyMessage()->text(), QString::fromStdString(*model->error()));
    // The whole sentence fits the label, not only its first line.
    QApplication::processEvents();
    const QLabel* message = window->emptyMessage();
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_GT(message->width(), 200);
    screenshot(window, "corpus-broken-selected.png");
    window->close();
}

TEST(WindowGl, FilesOpenedFromOutsideGoToTheActiveWindowOrTheNextOne) {
    for (ViewerWindow* old : app().windows()) old->close();
    QTest::qWait(20);
    ASSERT_TRUE(AppRouter::models().empty());
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(sampleNight())) frames.push_back(entry.path());
    std::sort(frames.begin(), frames.end());
    ASSERT_GE(frames.size(), 3u);

    // No window: the files wait for the window made for them.
    app().openFromOutside(
        {QString::fromStdString(frames[0].string()), QString::fromStdString(frames[1].string())});
    ASSERT_EQ(app().windows().size(), 1u);
    ViewerWindow* window = app().windows().front();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->model()->files().size() == 2; }, 20000));

    // With a window: the next files replace its collection, no new window.
    QApplication::setActiveWindow(window);
    app().openFromOutside({QString::fromStdString(frames[2].string())});
    EXPECT_EQ(app().windows().size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->model()->files().size() == 1; }, 20000));
    EXPECT_EQ(window->model()->files().front().path, frames[2].string());
    window->close();
}

TEST(WindowGl, ClosingAndQuittingWithWorkInFlightLeavesNothingBehind) {
    // A window closed while its next frame decodes, its stars are measured
    // and a view change waits to be saved.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ViewerWindow* window = openWindow();
        QPointer<ViewerModel> model = window->model();
        model->open({sampleNight()});
        ASSERT_TRUE(waitForPicture(model));
        model->measure();
        auto state = model->viewState();
        state.fit = false;
        state.zoom = 2.0;
        model->canvasState(state);
        model->navigate(+1);
        if (round == 0) {
            window->close();
            QTest::qWait(50);
            EXPECT_TRUE(model.isNull());
        } else {
            // Quit with the window open.
            app().quitViewer();
            QTest::qWait(50);
        }
        EXPECT_TRUE(AppRouter::models().empty());
    }
    EXPECT_FALSE(fs::exists(scratchRoot()));
}
