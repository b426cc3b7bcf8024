// The window model without a window: opening and selecting, the cached
// preview shown at once with a delayed decode, prefetch, navigation ends,
// carried views, stale catalog, load and analysis results dropped, the
// debounced save and the flush before leaving an image, Previous View, and
// the messages of every failure.
#include "model_fixture.h"

#include "viewer/router.h"

#include <gtest/gtest.h>
#include <QWidget>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace sorvel;
using sorvel::test::ModelHarness;
using sorvel::test::spin;
using sorvel::test::waitFor;
using sorvel::viewer::ViewerModel;

namespace {

// Builds a fixed non-fit view with centerY 0.75 and stretch off. Equal arguments give equal
// states, so tests can compare views and history entries with ==.
kit::ViewState zoomed(double zoom, double cx = 0.25) {
    kit::ViewState state;
    state.fit = false;
    state.zoom = zoom;
    state.centerX = cx;
    state.centerY = 0.75;
    state.stretch = false;
    return state;
}

// open() is asynchronous. The first file is selected and fully loaded, session and recent lists
// follow, and automatic analysis runs. Only the next file's preview is prefetched, and
// canvasReady() ends the preparing state.
TEST(ViewerModel, OpeningAFolderListsItSelectsTheFirstFileAndPrefetchesTheNext) {
    ModelHarness h("open");
    h.model->open({h.images});
    EXPECT_TRUE(h.model->loading());
    // Right after open() the catalog has not arrived yet, so the model is loading with an empty
    // list.
    EXPECT_TRUE(h.model->files().empty());
    ASSERT_TRUE(h.waitLoaded());

    const auto& m = *h.model;
    ASSERT_EQ(m.files().size(), 3u);
    EXPECT_EQ(m.selectedPath(), h.path(1));
    EXPECT_EQ(m.selected()->name, "frame1.fits");
    EXPECT_TRUE(m.showCollection());
    EXPECT_TRUE(m.preparing());  // nothing was cached: the canvas has yet to draw
    EXPECT_FALSE(m.error());
    // A file with no stored history shows the default view.
    EXPECT_EQ(m.viewState(), kit::ViewState{});
    ASSERT_TRUE(m.imageInfo());
    EXPECT_EQ(m.imageInfo()->width, 8u);
    // Session and recent documents follow the open.
    EXPECT_EQ(h.preferences->sessionRoots(),
              QStringList{QString::fromStdString(h.images.string())});
    EXPECT_EQ(h.preferences->selectedPath(), QString::fromStdString(h.path(1)));
    EXPECT_EQ(h.preferences->recentDocuments(), std::vector<fs::path>{h.images});
    // Automatic analysis ran on the loaded image.
    ASSERT_TRUE(waitFor([&] { return m.analysis().has_value(); }));
    // The harness analyzer puts the file name into `method`, so "frame1.fits" shows the run was on
    // the first frame.
    EXPECT_EQ(m.analysis()->method, "frame1.fits");
    EXPECT_FALSE(m.analyzing());
    // The next file's preview is fetched while the window is idle.
    ASSERT_TRUE(waitFor([&] { return h.previews->preview(h.path(2)) != nullptr; }));
    // The prefetch reaches one file ahead: frame2 gets a preview, frame3 does not.
    EXPECT_FALSE(h.previews->preview(h.path(3)));

    h.model->canvasReady();
    EXPECT_FALSE(m.preparing());
}

// Each case gets a fresh harness with an empty subfolder. A single file hides the list, while two
// files or a folder show it. An empty folder sets kNoImagesText as the error, and openRoots()
// returns the roots as given.
TEST(ViewerModel, OpenEdgeCases) {
    struct Case {
        const char* name;
        std::vector<std::string> roots;  // relative to the images folder; "" = the folder
        bool showCollection;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"one file keeps the list hidden", {"frame2.fits"}, false, std::nullopt},
        {"two files show it", {"frame1.fits", "frame3.fits"}, true, std::nullopt},
        {"a folder shows it", {""}, true, std::nullopt},
        {"an empty folder", {"empty"}, true, ViewerModel::kNoImagesText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h("open-cases");
        fs::create_directories(h.images / "empty");
        std::vector<fs::path> roots;
        // An empty string stands for the images folder itself.
        for (const auto& r : c.roots) roots.push_back(r.empty() ? h.images : h.images / r);
        h.model->open(roots);
        // Waits for either outcome, since the empty-folder case never loads an image.
        ASSERT_TRUE(waitFor([&] { return h.loaded() || h.model->error(); }));
        EXPECT_EQ(h.model->showCollection(), c.showCollection);
        EXPECT_EQ(h.model->error(), c.error);
        EXPECT_EQ(h.model->openRoots(), roots);
    }
}

// Neither a call with no roots nor one with only a web URL changes the selection or starts a load.
TEST(ViewerModel, AnEmptyOpenDoesNothing) {
    ModelHarness h("open-empty");
    ASSERT_TRUE(h.openFolder());
    const auto selection = h.model->selectedPath();
    h.model->open({});
    h.model->openUrls({QUrl("https://example.org/frame.fits")});
    EXPECT_EQ(h.model->selectedPath(), selection);
    EXPECT_TRUE(h.model->image());
    EXPECT_FALSE(h.model->loading());
}

TEST(ViewerModel, OpenRestoresTheSelectionWhenListed) {
    ModelHarness h("open-restore");
    h.model->open({h.images}, h.path(3));
    ASSERT_TRUE(h.waitLoaded());
    EXPECT_EQ(h.model->selectedPath(), h.path(3));
    // frame9 is not in the list, so the selection falls back to the first file.
    h.model->open({h.images}, h.path(9));  // gone: the first file
    ASSERT_TRUE(waitFor([&] { return h.loaded() && h.model->selectedPath() == h.path(1); }));
}

TEST(ViewerModel, CatalogFailureAndWarningsReachTheWindow) {
    ModelHarness h("catalog-fail");
    // The catalog gate is passed the first root's file name, "images", so this makes the folder's
    // listing throw. The message becomes the error word for word, and the list stays empty.
    h.catalogGate.fail("images", "Cannot list this folder.");
    h.model->open({h.images});
    ASSERT_TRUE(waitFor([&] { return h.model->error().has_value(); }));
    EXPECT_EQ(*h.model->error(), "Cannot list this folder.");
    EXPECT_FALSE(h.model->loading());
    EXPECT_TRUE(h.model->files().empty());

    ModelHarness w("catalog-warn");
    w.model->setCatalogFunction([&](const std::vector<fs::path>& roots) {
        kit::FileCatalog catalog = kit::Core::catalog(roots);
        catalog.warnings = {"Skipped 2 unreadable files.", "Second warning."};
        return catalog;
    });
    w.model->open({w.images});
    ASSERT_TRUE(waitFor([&] { return w.model->selectedPath().has_value(); }));
    // Only the first of the two warnings becomes the notice.
    EXPECT_EQ(w.model->notice(), "Skipped 2 unreadable files.");
}

TEST(ViewerModel, ALateCatalogOfAnEarlierOpenChangesNothing) {
    ModelHarness h("catalog-stale");
    fs::create_directories(h.folder.path() / "other");
    test::writeFrame(h.folder.path() / "other" / "late.fits", 50);
    h.catalogGate.hold();
    h.model->open({h.images});
    // The first catalog is blocked inside the gate before the second open starts. After release
    // both complete, and the earlier result must be dropped.
    ASSERT_TRUE(h.catalogGate.waitArrivals(1));
    h.model->open({h.folder.path() / "other"});
    h.catalogGate.release();
    ASSERT_TRUE(h.waitLoaded());
    // Gives a late result time to land before the list is checked.
    spin(100);
    ASSERT_EQ(h.model->files().size(), 1u);
    EXPECT_EQ(h.model->files()[0].name, "late.fits");
    EXPECT_EQ(h.model->selected()->name, "late.fits");
}

TEST(ViewerModel, ALateLoadOfAnEarlierSelectionChangesNothing) {
    ModelHarness h("load-stale");
    ASSERT_TRUE(h.openFolder());
    h.decodeGate.hold();
    h.model->select(h.path(3), true);
    // Waits until frame3's decode is blocked in the gate. The reselection to frame2 then makes
    // frame3's result stale.
    ASSERT_TRUE(waitFor([&] {
        const auto seen = h.decodeGate.seen();
        return !seen.empty() && seen.back() == "frame3.fits";
    }));
    h.model->select(h.path(2), true);
    h.decodeGate.release();
    ASSERT_TRUE(waitFor([&] { return h.loaded(); }));
    spin(100);
    EXPECT_EQ(h.model->selectedPath(), h.path(2));
    EXPECT_EQ(h.model->image()->sourceUrl(), fs::path(h.path(2)));
}

// With automatic analysis off, a manual measurement is blocked. A second measure() is ignored, and
// selecting frame2 stops the analyzing state at once. frame1's late result is then discarded, and
// the gate saw exactly one caller.
TEST(ViewerModel, ALateAnalysisOfAnEarlierSelectionChangesNothing) {
    ModelHarness h("analysis-stale");
    h.preferences->setAutomaticAnalysis(false);
    ASSERT_TRUE(h.openFolder());
    h.analysisGate.hold();
    h.model->measure();
    EXPECT_TRUE(h.model->analyzing());
    h.model->measure();  // ignored while one runs
    ASSERT_TRUE(h.analysisGate.waitArrivals(1));
    h.model->select(h.path(2), true);
    EXPECT_FALSE(h.model->analyzing());
    h.analysisGate.release();
    ASSERT_TRUE(h.waitLoaded());
    spin(100);
    EXPECT_FALSE(h.model->analysis());
    EXPECT_FALSE(h.model->analyzing());
    EXPECT_EQ(h.analysisGate.seen().size(), 1u);
}

TEST(ViewerModel, ACachedPreviewShowsAtOnceAndTheDecodeWaits) {
    // A long delay so that "not yet" is unambiguous on a busy machine.
    ModelHarness h("cached", 3, 0.6);
    ASSERT_TRUE(h.openFolder());
    ASSERT_TRUE(h.previews->preview(h.path(2)));
    const size_t decodes = h.decodeGate.seen().size();

    // frame2's preview was prefetched by openFolder(). Selecting it shows that preview at once:
    // reloading is on, loading is off, and there is no full image yet.
    h.model->select(h.path(2), true);
    const auto& m = *h.model;
    ASSERT_TRUE(m.preview());
    EXPECT_FALSE(m.image());
    EXPECT_TRUE(m.reloading());
    EXPECT_FALSE(m.loading());
    EXPECT_TRUE(m.imageInfo());
    spin(150);
    // 150 ms is well under the 0.6 s delay, so no decode has started.
    EXPECT_EQ(h.decodeGate.seen().size(), decodes);  // not decoded before the delay
    ASSERT_TRUE(h.waitLoaded());
    EXPECT_EQ(h.decodeGate.seen().at(decodes), "frame2.fits");
    // The preview was already drawn, so the full image does not bring back the preparing state.
    EXPECT_FALSE(m.preparing());  // the preview was on screen already

    // Nothing cached: loading at once, no preview.
    h.previews->removeAll();
    // With the cache emptied there is no preview, so the decode starts at once and the state is
    // loading rather than reloading.
    h.model->select(h.path(1), true);
    EXPECT_TRUE(m.loading());
    EXPECT_FALSE(m.reloading());
    EXPECT_FALSE(m.preview());
    EXPECT_TRUE(waitFor([&] { return h.decodeGate.seen().back() == "frame1.fits"; }));
}

TEST(ViewerModel, SelectingTheSelectedOrAnUnlistedPathDoesNothing) {
    ModelHarness h("select-same");
    ASSERT_TRUE(h.openFolder());
    h.model->setNotice(std::string("kept"));
    const size_t decodes = h.decodeGate.seen().size();
    h.model->select(h.path(1), true);
    h.model->select((h.images / "missing.fits").string(), true);
    spin(50);
    // The kept notice shows that neither call reset the model's state, and no decode started.
    EXPECT_EQ(h.model->notice(), "kept");
    EXPECT_TRUE(h.model->image());
    EXPECT_EQ(h.decodeGate.seen().size(), decodes);
}

TEST(ViewerModel, NavigationStopsAtBothEnds) {
    struct Case {
        int from, offset, to;
    };
    // Moves that leave the list are dropped, not clamped: 2 + 5 stays at 2, and 3 − 2 goes to 1.
    const Case cases[] = {{1, -1, 1}, {3, +1, 3}, {1, +1, 2}, {3, -2, 1}, {2, +5, 2}, {2, -1, 1}};
    ModelHarness h("navigate");
    ASSERT_TRUE(h.openFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " by " << c.offset);
        h.model->select(h.path(c.from), false);
        h.model->navigate(c.offset);
        EXPECT_EQ(h.model->selectedPath(), h.path(c.to));
    }
    // With nothing selected navigation does nothing.
    ModelHarness empty("navigate-empty");
    empty.model->navigate(1);
    EXPECT_FALSE(empty.model->selectedPath());
}

// With the preference on, moving to the next file keeps the current view. With it off, the next
// file shows its own view. The first selection after an open always uses the stored view.
TEST(ViewerModel, MovingThroughTheListCarriesTheViewWhenThePreferenceIsOn) {
    ModelHarness h("carry");
    ASSERT_TRUE(h.openFolder());
    const kit::ViewState view = zoomed(2.5);
    h.model->canvasState(view);
    h.model->navigate(+1);
    EXPECT_EQ(h.model->viewState(), view);

    // Off: the next file shows its own (here: new) state.
    h.preferences->setKeepCollectionView(false);
    h.model->navigate(+1);
    EXPECT_EQ(h.model->viewState(), kit::ViewState{});

    // The first selection after an open never carries: the store's view.
    h.preferences->setKeepCollectionView(true);
    h.model->canvasState(zoomed(4));
    h.model->open({h.images});
    ASSERT_TRUE(h.waitLoaded());
    EXPECT_EQ(h.model->selectedPath(), h.path(1));
    // frame1 was stored at `view` when the test left it, so it comes back that way; frame3's
    // zoomed(4) is not carried over.
    EXPECT_EQ(h.model->viewState(), view);  // frame1 was left at `view`
}

// Five quick changes produce one stored entry, the last one: zoomed(1 + 5) = zoomed(6).
TEST(ViewerModel, ABurstOfViewChangesIsSavedOnce) {
    ModelHarness h("debounce");
    ASSERT_TRUE(h.openFolder());
    for (int i = 1; i <= 5; ++i) h.model->canvasState(zoomed(1.0 + i));
    spin(150);
    // After 150 ms the debounced save has not fired.
    EXPECT_TRUE(h.history(h.path(1)).empty());  // nothing written yet
    ASSERT_TRUE(waitFor([&] { return !h.history(h.path(1)).empty(); }));
    // Waits long enough that a second write would have shown up.
    spin(500);
    const auto history = h.history(h.path(1));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], zoomed(6));
}

TEST(ViewerModel, LeavingAnImageStoresItsViewBeforeTheNextIsRead) {
    ModelHarness h("flush");
    ASSERT_TRUE(h.openFolder());
    h.model->canvasState(zoomed(3));  // a save is pending
    h.model->select(h.path(2), false);
    // Written synchronously on leaving, not 0.4 s later.
    auto history = h.history(h.path(1));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], zoomed(3));
    // And read back when the image is selected again.
    h.model->select(h.path(1), false);
    EXPECT_EQ(h.model->viewState(), zoomed(3));

    // flush() writes without a pending save; the pending one is dropped.
    h.model->setViewState(zoomed(5));
    h.model->flush();
    // Waits past the debounce; the newest entry is still zoomed(5), so no pending save was written
    // after the flush.
    spin(600);
    history = h.history(h.path(1));
    EXPECT_EQ(history.back(), zoomed(5));
}

// With one history entry, restoring changes nothing. With zoomed(3) stored and zoomed(4) current,
// previousView() shows zoomed(3). It clears the pending command and stores zoomed(3) again as the
// newest entry.
TEST(ViewerModel, PreviousViewShowsTheSecondNewestEntryAndSavesItAgain) {
    ModelHarness h("previous");
    ASSERT_TRUE(h.openFolder());
    // One entry: nothing happens.
    h.model->canvasState(zoomed(2));
    h.model->restorePreviousView();
    EXPECT_EQ(h.model->viewState(), zoomed(2));

    h.model->canvasState(zoomed(3));
    h.model->flush();
    h.model->setCommand(kit::CanvasCommand::make("fit"));
    h.model->canvasState(zoomed(4));  // C, current
    h.model->previousView();
    EXPECT_EQ(h.model->viewState(), zoomed(3));
    EXPECT_FALSE(h.model->command());
    ASSERT_TRUE(waitFor([&] { return h.history(h.path(1)).back() == zoomed(3); }));
}

TEST(ViewerModel, StretchAndAnalysisSwitches) {
    ModelHarness h("switches");
    ASSERT_TRUE(h.openFolder());
    const bool linear = h.model->imageInfo()->display.likelyLinear;
    struct Case {
        std::optional<bool> stretch;
        bool automatic, want;
    };
    // An explicit stretch value wins. With no value, the automatic preference decides: off gives
    // false, on gives the image's likelyLinear.
    const Case cases[] = {{true, false, true},
                          {false, true, false},
                          {std::nullopt, false, false},
                          {std::nullopt, true, linear}};
    for (const Case& c : cases) {
        kit::ViewState state;
        state.stretch = c.stretch;
        h.model->setViewState(state);
        h.preferences->setAutomaticStretch(c.automatic);
        EXPECT_EQ(h.model->stretchEnabled(), c.want);
    }
    h.model->toggleStretch();
    // The last case left stretch unset with automatic on, so the effective value was `linear`;
    // toggling stores its opposite.
    EXPECT_EQ(h.model->viewState().stretch, !linear);
    h.model->useAutomaticStretch();
    // Automatic stretch clears the stored value, so the optional holds nothing again.
    EXPECT_FALSE(h.model->viewState().stretch);
    h.model->toggleLinked();
    EXPECT_TRUE(h.model->viewState().linked);

    ModelHarness none("switches-none");
    EXPECT_FALSE(none.model->stretchEnabled());  // no image shown
}

// The measurement is both blocked and set to fail. Turning analysis back off clears the analyzing
// state at once, and the later failure leaves no notice.
TEST(ViewerModel, TurningAnalysisOffCancelsTheRunningMeasurementQuietly) {
    ModelHarness h("analysis-off");
    h.preferences->setAutomaticAnalysis(false);
    ASSERT_TRUE(h.openFolder());
    h.analysisGate.hold();
    h.analysisGate.fail("frame1.fits", "Measurement failed.");
    h.model->toggleAnalysis();  // on for this image
    EXPECT_EQ(h.model->viewState().analysis, true);
    EXPECT_TRUE(h.model->analyzing());
    ASSERT_TRUE(h.analysisGate.waitArrivals(1));
    h.model->toggleAnalysis();  // off again
    EXPECT_EQ(h.model->viewState().analysis, false);
    EXPECT_FALSE(h.model->analyzing());
    h.analysisGate.release();
    spin(150);
    EXPECT_FALSE(h.model->notice());
    EXPECT_FALSE(h.model->analyzing());
}

TEST(ViewerModel, PreferencesChangedStartsOrStopsTheMeasurement) {
    ModelHarness h("preferences");
    h.preferences->setAutomaticAnalysis(false);
    ASSERT_TRUE(h.openFolder());
    EXPECT_FALSE(h.model->analysis());
    int changes = 0;
    QObject::connect(h.model.get(), &ViewerModel::changed, [&] { ++changes; });
    h.preferences->setAutomaticAnalysis(true);
    // After the preference turns automatic analysis on, this call emits changed and starts a
    // measurement on the shown image.
    h.model->preferencesChanged();
    EXPECT_GT(changes, 0);
    ASSERT_TRUE(waitFor([&] { return h.model->analysis().has_value(); }));
}

// A decode failure with nothing shown sets the error verbatim. With a preview shown it becomes a
// prefixed notice and the preview stays. Analysis failures are reported only when analysis is on.
// Store failures get their own prefixes.
TEST(ViewerModel, FailureMessages) {
    // Each case leaves one sentence in the window, worded exactly.
    {
        SCOPED_TRACE("load fails with nothing shown");
        ModelHarness h("fail-load");
        h.decodeGate.fail("frame1.fits", "Cannot decode this file.");
        h.model->open({h.images});
        ASSERT_TRUE(waitFor([&] { return h.model->error().has_value(); }));
        EXPECT_EQ(*h.model->error(), "Cannot decode this file.");
        EXPECT_FALSE(h.model->loading());
    }
    {
        SCOPED_TRACE("load fails while a preview is shown");
        // A 0.01 s reload delay lets the failing decode start almost at once.
        ModelHarness h("fail-reload", 3, 0.01);
        ASSERT_TRUE(h.openFolder());
        ASSERT_TRUE(h.previews->preview(h.path(2)));
        h.decodeGate.fail("frame2.fits", "Cannot decode this file.");
        h.model->navigate(+1);
        ASSERT_TRUE(waitFor([&] { return h.model->notice().has_value(); }));
        EXPECT_EQ(*h.model->notice(),
                  "Full-resolution image unavailable: Cannot decode this file.");
        EXPECT_TRUE(h.model->preview());
        EXPECT_FALSE(h.model->error());
        EXPECT_FALSE(h.model->reloading());
    }
    {
        SCOPED_TRACE("analysis fails with analysis on");
        ModelHarness h("fail-analysis");
        h.analysisGate.fail("frame1.fits", "Too few stars.");
        ASSERT_TRUE(h.openFolder());
        ASSERT_TRUE(waitFor([&] { return h.model->notice().has_value(); }));
        EXPECT_EQ(*h.model->notice(), "Image analysis: Too few stars.");
        EXPECT_FALSE(h.model->analyzing());
    }
    {
        SCOPED_TRACE("analysis fails with analysis off");
        ModelHarness h("fail-analysis-off");
        h.preferences->setAutomaticAnalysis(false);
        h.analysisGate.fail("frame1.fits", "Too few stars.");
        ASSERT_TRUE(h.openFolder());
        h.model->measure();
        ASSERT_TRUE(waitFor([&] { return !h.model->analyzing(); }));
        spin(50);
        EXPECT_FALSE(h.model->notice());
    }
    {
        SCOPED_TRACE("the store cannot be used");
        ModelHarness h("fail-store");
        // A regular file sits where the store folder should be, so reading and writing views fail.
        std::ofstream(h.store) << "not a folder";
        ASSERT_TRUE(h.openFolder());
        ASSERT_TRUE(h.model->notice());
        // rfind(prefix, 0) == 0 tests whether the notice starts with the prefix.
        EXPECT_EQ(h.model->notice()->rfind("Saved view unavailable: ", 0), 0u)
            << *h.model->notice();
        EXPECT_EQ(h.model->viewState(), kit::ViewState{});

        h.model->dismissNotice();
        h.model->canvasState(zoomed(2));
        ASSERT_TRUE(waitFor([&] { return h.model->notice().has_value(); }));
        EXPECT_EQ(h.model->notice()->rfind("View history could not be saved: ", 0), 0u);

        h.model->dismissNotice();
        // flush() writes synchronously, so the notice is there without waiting.
        h.model->flush();
        ASSERT_TRUE(h.model->notice());
        EXPECT_EQ(h.model->notice()->rfind("View history could not be saved: ", 0), 0u);

        h.model->restorePreviousView();  // the history's own text, no prefix
        ASSERT_TRUE(h.model->notice());
        EXPECT_NE(h.model->notice()->rfind("View history", 0), 0u) << *h.model->notice();
        EXPECT_FALSE(h.model->notice()->empty());
    }
}

// A canvas report with no image shown is ignored. Pixel text is stored as given, and a canvas
// error becomes the notice and ends preparing. Each zoom call makes a new command id, amounts are
// sqrt(2) and sqrt(0.5), and a new selection clears the command.
TEST(ViewerModel, CanvasReportsAndCommands) {
    ModelHarness h("canvas");
    h.model->canvasState(zoomed(2));  // no image shown: ignored
    EXPECT_EQ(h.model->viewState(), kit::ViewState{});
    ASSERT_TRUE(h.openFolder());
    h.model->canvasPixel(std::string("0.5 0.5 0.5"));
    EXPECT_EQ(h.model->pixel(), "0.5 0.5 0.5");
    h.model->canvasError("An OpenGL 3.3 capable GPU is required to display images.");
    EXPECT_EQ(h.model->notice(), "An OpenGL 3.3 capable GPU is required to display images.");
    EXPECT_FALSE(h.model->preparing());

    h.model->zoomIn();
    const auto first = h.model->command();
    h.model->zoomIn();
    ASSERT_TRUE(first && h.model->command());
    EXPECT_EQ(h.model->command()->action, "zoom");
    EXPECT_DOUBLE_EQ(h.model->command()->amount, 1.4142135623730951);
    EXPECT_NE(h.model->command()->id, first->id);
    h.model->zoomOut();
    EXPECT_DOUBLE_EQ(h.model->command()->amount, 0.7071067811865475);
    h.model->actualSize();
    EXPECT_EQ(h.model->command()->action, "actual");
    h.model->fitToWindow();
    EXPECT_EQ(h.model->command()->action, "fit");
    h.model->navigate(+1);  // a new selection clears the command
    EXPECT_FALSE(h.model->command());
}

TEST(ViewerModel, TheWindowTitleFollowsTheSelection) {
    ModelHarness h("title");
    QWidget window;
    // The model sets the title and file path of the widget it is given.
    h.model->setWindow(&window);
    int asked = 0;
    QObject::connect(h.model.get(), &ViewerModel::openPanelRequested, [&] { ++asked; });
    h.model->openPanel();
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(h.openFolder());
    EXPECT_EQ(window.windowTitle(), "frame1.fits");
    EXPECT_EQ(window.windowFilePath(), QString::fromStdString(h.path(1)));
}

}  // namespace

namespace {

// The model is destroyed while a measurement and a decode are held and a save is pending. The
// releaser lets both finish 50 ms later, after the flush has already stored frame2's view.
TEST(ViewerModel, ClosingWithADecodeAnAnalysisAndASaveInFlightKeepsTheLastView) {
    ModelHarness h("close");
    h.preferences->setAutomaticAnalysis(false);
    ASSERT_TRUE(h.openFolder());
    h.analysisGate.hold();
    h.model->measure();
    ASSERT_TRUE(h.analysisGate.waitArrivals(1));
    h.decodeGate.hold();
    h.model->navigate(+1);  // cached preview shown, decode held
    ASSERT_TRUE(h.model->preview());
    h.model->canvasState(zoomed(5));  // a save pending
    ASSERT_TRUE(test::waitFor([&] { return h.decodeGate.seen().back() == "frame2.fits"; }));

    // Writes the pending zoomed(5) for frame2 before the model goes away.
    h.model->flush();  // what the window's close does first
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h.analysisGate.release();
        h.decodeGate.release();
    });
    h.model.reset();
    releaser.join();
    // Runs queued events so that any results posted after destruction are handled.
    spin(50);  // results posted to the freed model are discarded
    EXPECT_EQ(h.history(h.path(2)).back(), zoomed(5));
}

}  // namespace
