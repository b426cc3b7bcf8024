// Not a check: renders the inspector for real files so that a person can
// look at it. Run by hand with --gtest_also_run_disabled_tests, with
// SORVEL_SCREENS_OUT (a folder) and SORVEL_SCREENS_FILES (paths joined by ':').
#include "viewer/inspector.h"
#include "viewer/inspector_header_sheet.h"
#include "viewer/inspector_site_map.h"

#include "kit/core.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sorvel::viewer {
namespace {

// Splitting skips empty parts, so an unset or empty SORVEL_SCREENS_FILES gives only the
// empty-inspector shot.
TEST(InspectorScreens, DISABLED_RenderFiles) {
    const QString out = qEnvironmentVariable("SORVEL_SCREENS_OUT");
    const QStringList files =
        qEnvironmentVariable("SORVEL_SCREENS_FILES").split(':', Qt::SkipEmptyParts);
    // Without an output folder the test stops here, before anything is rendered.
    ASSERT_FALSE(out.isEmpty());
    // The kit and the analysis both write their working files into this folder, which is removed
    // when the test ends.
    QTemporaryDir scratch;
    // The map's data arrive from their own queue.
    for (int i = 0; i < 400 && !MapLines::sharedIfLoaded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The empty inspector is rendered first, with no content at all.
    Inspector empty;
    empty.resize(340, 720);
    empty.show(InspectorContent{});
    empty.grab().save(out + "/inspector-empty.png");
    for (const QString& file : files) {
        kit::Cancellation cancel;
        const std::filesystem::path path = file.toStdString();
        kit::AstroImage image(path, scratch.path().toStdString(), cancel);
        InspectorContent content;
        content.info = image.info();
        content.selected = kit::FileEntry{path.string(),
                                          path.filename().string(),
                                          image.info().format,
                                          image.info().fileBytes,
                                          "",
                                          std::nullopt};
        // Marking the full image as present and passing a finished analysis makes the shot show
        // measured rows rather than the on-demand invitation.
        content.hasFullImage = true;
        content.viewState.linked = true;
        content.analysis = image.analyze(scratch.path().toStdString(), 16, cancel).result;
        Inspector inspector;
        inspector.resize(340, 1100);
        inspector.show(content);
        // The name comes from the file's stem, so two inputs with the same stem overwrite each
        // other's shots.
        const QString stem = out + "/inspector-" + QString::fromStdString(path.stem().string());
        inspector.grab().save(stem + ".png");

        InspectorHeaderSheet sheet;
        sheet.setInfo(*content.info);
        sheet.grab().save(stem + "-headers.png");
        // A second shot of the same sheet, filtered by the search text "gain".
        sheet.setSearch("gain");
        sheet.grab().save(stem + "-headers-gain.png");
    }
}

}  // namespace
}  // namespace sorvel::viewer
