// The process-wide router: the weak list of models, the active model, files
// and an open panel waiting for a window, and the precedence of what a new
// window's bootstrap shows first.
#include "model_fixture.h"

#include "viewer/router.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QWidget>

namespace fs = std::filesystem;
using namespace sorvel;
using sorvel::test::ModelHarness;
using sorvel::test::spin;
using sorvel::test::waitFor;
using sorvel::viewer::AppRouter;
using sorvel::viewer::ViewerModel;

namespace {

// The router's state is process-wide, so it is reset before and after each test. Otherwise one
// test's models, pending files or flags would be seen by the next.
class Router : public testing::Test {
protected:
    void SetUp() override { AppRouter::resetForTesting(); }
    void TearDown() override { AppRouter::resetForTesting(); }
};

TEST_F(Router, ModelsAreHeldWeaklyAndOnce) {
    ModelHarness a("router-a"), b("router-b");
    // Adding the same model twice keeps a single entry, and the list keeps the order in which
    // models were first added.
    AppRouter::addModel(a.model.get());
    AppRouter::addModel(a.model.get());
    AppRouter::addModel(b.model.get());
    EXPECT_EQ(AppRouter::models(), (std::vector<ViewerModel*>{a.model.get(), b.model.get()}));
    // A freed model drops out of models() without any call to removeModel, and the list never
    // hands back its pointer.
    a.model.reset();  // freed without being removed
    EXPECT_EQ(AppRouter::models(), std::vector<ViewerModel*>{b.model.get()});
    AppRouter::removeModel(b.model.get());
    EXPECT_TRUE(AppRouter::models().empty());
    // With no models registered, there is no active model.
    EXPECT_EQ(AppRouter::active(), nullptr);
}

TEST_F(Router, TheActiveModelIsTheKeyWindowsThenTheLastKeyThenTheFirst) {
    ModelHarness a("active-a"), b("active-b");
    AppRouter::addModel(a.model.get());
    AppRouter::addModel(b.model.get());
    // No model has a window yet, so the router falls back to the first one registered.
    EXPECT_EQ(AppRouter::active(), a.model.get());  // no windows: the first

    QWidget wa, wb;
    a.model->setWindow(&wa);
    b.model->setWindow(&wb);
    wb.show();
    QApplication::setActiveWindow(&wb);
    // Window activation may arrive through the event loop, so the test waits for it before asking
    // the router.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &wb; }));
    EXPECT_EQ(AppRouter::active(), b.model.get());

    wa.show();
    QApplication::setActiveWindow(&wa);
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &wa; }));
    EXPECT_EQ(AppRouter::active(), a.model.get());

    // No key window: the window that was key last.
    QApplication::setActiveWindow(nullptr);
    // The check is conditional because the platform may keep some window active. In that case the
    // last-key-window rule cannot be observed.
    spin(20);
    if (QApplication::activeWindow() == nullptr) {
        EXPECT_EQ(AppRouter::active(), a.model.get());
    }
}

TEST_F(Router, FilesFromOutsideGoToTheActiveModelOrWait) {
    ModelHarness h("external");
    // An empty list adds nothing to the pending files.
    AppRouter::openExternal({});
    EXPECT_TRUE(AppRouter::pending().empty());
    AppRouter::openExternal({h.images / "frame1.fits", h.images / "frame2.fits"});
    // With no model registered, opened files wait in the pending list.
    EXPECT_EQ(AppRouter::pending().size(), 2u);

    // The next window's bootstrap opens them; the session is then restored.
    h.model->setLaunchArguments(QStringList{"sorvel-viewer"});
    // Bootstrap consumes the pending files and marks the session as restored, which changes what
    // later windows do at start.
    h.model->bootstrap();
    EXPECT_TRUE(AppRouter::pending().empty());
    EXPECT_TRUE(AppRouter::restored());
    ASSERT_TRUE(h.waitLoaded());
    EXPECT_EQ(h.model->files().size(), 2u);

    // With a window, both files replace its collection.
    AppRouter::addModel(h.model.get());
    // Now that a model is registered, external files go straight to the active model and replace
    // its collection, leaving frame3 alone and selected.
    AppRouter::openExternal({h.images / "frame3.fits"});
    ASSERT_TRUE(waitFor([&] { return h.loaded() && h.model->files().size() == 1; }));
    EXPECT_EQ(h.model->selectedPath(), h.path(3));
}

// What a window shows first, in order of precedence.
TEST_F(Router, BootstrapPrecedence) {
    // In precedence order, a pending open panel beats pending files, which beat launch arguments,
    // which beat the saved session. Nothing is what a window shows when none of these applies.
    enum class Want { Panel, Pending, Launch, Session, Nothing };
    struct Case {
        const char* name;
        bool pendingPanel, pendingFiles, restoredBefore;
        QStringList arguments;  // %1 = the images folder
        // restoreSession is the preference; sessionSaved says whether roots and a selected path
        // were written for it.
        bool restoreSession, sessionSaved;
        Want want;
    };
    const Case cases[] = {
        {"panel over pending files", true, true, false, {}, true, true, Want::Panel},
        {"pending files over launch files", false, true, false, {"%1"}, true, true, Want::Pending},
        {"pending files even after a restore", false, true, true, {}, true, true, Want::Pending},
        {"a second window starts empty", false, false, true, {"%1"}, true, true, Want::Nothing},
        {"launch files over the session",
         false,
         false,
         false,
         {"%1/frame2.fits"},
         true,
         true,
         Want::Launch},
        {"missing and relative arguments fall back to the session",
         false,
         false,
         false,
         {"/no/such/file.fits", "images"},
         true,
         true,
         Want::Session},
        {"session off", false, false, false, {}, false, true, Want::Nothing},
        {"no session saved", false, false, false, {}, true, false, Want::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The router is reset and a fresh harness is built for each row, so one row's pending
        // files, panel flag or restored flag never reach the next.
        AppRouter::resetForTesting();
        ModelHarness h("bootstrap");
        int panels = 0;
        QObject::connect(&AppRouter::instance(), &AppRouter::openPanelRequested,
                         [&](QPointer<ViewerModel> m) { panels += m == h.model.get(); });
        AppRouter::setPendingPanel(c.pendingPanel);
        // pending() gives access to the list itself, so the row fills it directly without going
        // through openExternal.
        if (c.pendingFiles) AppRouter::pending() = {h.images / "frame3.fits"};
        if (c.restoredBefore) AppRouter::setRestored();
        QStringList arguments{"sorvel-viewer"};
        for (const QString& a : c.arguments)
            arguments.append(QString(a).replace("%1", QString::fromStdString(h.images.string())));
        h.model->setLaunchArguments(arguments);
        h.preferences->setRestoreSession(c.restoreSession);
        if (c.sessionSaved) {
            // The "/gone" root does not exist. The Session row expects openRoots to hold only the
            // images folder, so missing roots are dropped on restore.
            h.preferences->setSessionRoots({QString::fromStdString(h.images.string()), "/gone"});
            h.preferences->setSelectedPath(QString::fromStdString(h.path(2)));
        }

        h.model->bootstrap();
        // A second bootstrap must change nothing: the panel count stays at one and files are not
        // loaded twice.
        h.model->bootstrap();  // runs once
        // Only rows that load files wait for the load; Panel and Nothing start none.
        if (c.want != Want::Nothing && c.want != Want::Panel) {
            ASSERT_TRUE(h.waitLoaded());
        }
        spin(30);
        EXPECT_EQ(panels, c.want == Want::Panel ? 1 : 0);
        // The pending-panel flag is cleared by bootstrap in every row, whether or not it was set.
        EXPECT_EQ(AppRouter::pendingPanel(), false);
        switch (c.want) {
            case Want::Panel:
                // Opening the panel leaves the pending files in place for later rather than
                // loading them.
                EXPECT_FALSE(AppRouter::pending().empty());
                EXPECT_TRUE(h.model->files().empty());
                break;
            case Want::Pending:
                EXPECT_TRUE(AppRouter::pending().empty());
                EXPECT_EQ(h.model->selectedPath(), h.path(3));
                EXPECT_EQ(h.model->files().size(), 1u);
                break;
            case Want::Launch:
                EXPECT_EQ(h.model->selectedPath(), h.path(2));
                EXPECT_EQ(h.model->files().size(), 1u);
                break;
            case Want::Session:
                EXPECT_EQ(h.model->selectedPath(), h.path(2));  // reselected
                EXPECT_EQ(h.model->openRoots(), std::vector<fs::path>{h.images});
                break;
            case Want::Nothing:
                EXPECT_TRUE(h.model->files().empty());
                EXPECT_FALSE(h.model->loading());
                break;
        }
        // Only a Panel bootstrap leaves the restored flag unset. For example, "panel over pending
        // files" has restoredBefore false and so expects false, while "session off" and "a second
        // window starts empty" expect true. The latter also shows that launch arguments are
        // ignored once a restore has happened.
        EXPECT_EQ(AppRouter::restored(), c.want != Want::Panel || c.restoredBefore);
    }
}

TEST_F(Router, FlushAllStoresEveryPendingView) {
    ModelHarness h("flush-all");
    ASSERT_TRUE(h.openFolder());
    AppRouter::addModel(h.model.get());
    // A zoomed, non-fitted view is reported for the first file, and flushAll then writes every
    // registered model's reported view without waiting. The history therefore holds exactly one
    // entry, equal to that state.
    kit::ViewState state;
    state.zoom = 3;
    state.fit = false;
    h.model->canvasState(state);
    AppRouter::flushAll();
    const auto history = h.history(h.path(1));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], state);
}

}  // namespace
