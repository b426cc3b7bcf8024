// sorvel-viewer-bench [FOLDER]: times the viewer window on a folder of 200
// 24-megapixel 16-bit FITS frames (written into FOLDER first when missing,
// each with its own pixels): the catalog listed, launch to the first
// picture (preview and sharp), arrow-key browsing to the cached preview on
// screen and to the sharp image once the prefetch has run, and the peak
// resident set after browsing every frame. Runs on a display (xvfb-run for
// Mesa's software OpenGL). A benchmark: it prints figures and fails on none.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "frames.h"
#include "kit/canvas/canvas_view.h"
#include "kit/canvas/preview_cache.h"
#include "kit/gl/gl_pipeline.h"
#include "viewer/application.h"
#include "viewer/file_list.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;

namespace {

constexpr int kFrames = 200;
constexpr sorvel::bench::FrameSize kSize{6000, 4000};

// 200 frames from one generated star field; each copy gets a different
// first row, so no two files share content (and a content-keyed store).
std::vector<fs::path> ensureFolder(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path templ =
        sorvel::bench::ensure_frame(folder / "template", kSize, sorvel::bench::FrameKind::Plain);
    const auto bytes = fs::file_size(templ);
    // The data follow the header and fill whole 2880-byte records.
    const uint64_t data = uint64_t{kSize.width} * kSize.height * 2;
    const auto dataStart = bytes - (data + 2879) / 2880 * 2880;
    std::vector<fs::path> frames;
    for (int i = 0; i < kFrames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "light_%03d.fits", i + 1);
        const fs::path frame = folder / name;
        if (!fs::exists(frame) || fs::file_size(frame) != bytes) {
            fs::copy_file(templ, frame, fs::copy_options::overwrite_existing);
            std::fstream out(frame, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(dataStart));
            for (int x = 0; x < 64; ++x) {
                const char sample[2] = {static_cast<char>(i), static_cast<char>(x)};
                out.write(sample, 2);
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

// Waits for `done`; a wait that runs out is said, and the figures go on.
template <typename Done>
void waitUntil(Done done, int timeout_ms, const char* what) {
    if (!QTest::qWaitFor(done, timeout_ms)) std::printf("timed out waiting for %s\n", what);
}

double ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    void print(const char* what) {
        if (values.empty()) return;
        std::sort(values.begin(), values.end());
        std::printf("%-44s median %7.1f ms  p90 %7.1f ms  max %7.1f ms  (n=%zu)\n", what,
                    values[values.size() / 2], values[values.size() * 9 / 10], values.back(),
                    values.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer launch;
    launch.start();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path folder =
        argc > 1 ? fs::path(argv[1]) : sorvel::bench::default_frames_dir() / "viewer-night";
    std::printf("frames in %s\n", folder.c_str());
    const auto frames = ensureFolder(folder);
    std::printf("%d frames of %u x %u ready after %.1f s\n", kFrames, kSize.width, kSize.height,
                ms(launch) / 1000);

    // Settings, store and socket of the bench's own: no session of the
    // person's is restored, and every frame starts unmeasured.
    const fs::path home = folder / "bench-home";
    fs::remove_all(home);
    qputenv("XDG_CONFIG_HOME", (home / "config").c_str());
    qputenv("XDG_DATA_HOME", (home / "data").c_str());
    qputenv("SORVEL_VIEWER_SOCKET", (home / "socket").c_str());
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());
    launch.restart();
    // The folder is opened below, not as a launch argument.
    int appArgc = 1;
    ViewerApplication app(appArgc, argv);
    ViewerWindow* window = app.newWindow();
    ViewerModel* model = window->model();
    QElapsedTimer catalog;
    catalog.start();
    model->open({folder});
    waitUntil([&] { return model->files().size() >= static_cast<size_t>(kFrames); }, 60000,
              "the catalog");
    std::printf("%-44s %7.1f ms (%zu files)\n", "catalog listed", ms(catalog),
                model->files().size());
    // The canvas reports its first display of the image (preparing ends).
    waitUntil([&] { return model->image() && !model->preparing(); }, 60000, "the first image");
    std::printf("%-44s %7.1f ms\n", "launch to first picture on screen", ms(launch));

    model->setShowCollection(true);
    QListView* list = window->fileList()->listView();
    list->setFocus();
    Figures published, preview, sharp;
    const auto& files = model->files();
    auto* gl = qobject_cast<QOpenGLWidget*>(window->canvas()->viewport());
    for (size_t i = 1; i < files.size(); ++i) {
        // The prefetch of the next frame has run before the key is pressed.
        waitUntil(
            [&] {
                return sorvel::kit::ImagePreviewCache::shared().preview(files[i].path) != nullptr;
            },
            30000, "the prefetch");
        const auto shown = [&] {
            return model->preview() && model->selectedPath() == files[i].path;
        };
        QElapsedTimer key;
        double onScreen = -1;
        // The first frame put on screen once the new preview is the model's.
        const auto connection = QObject::connect(gl, &QOpenGLWidget::frameSwapped, [&] {
            if (onScreen < 0 && shown()) onScreen = ms(key);
        });
        key.start();
        QTest::keyClick(list, Qt::Key_Down);
        waitUntil(shown, 10000, "the preview");
        published.add(ms(key));
        waitUntil([&] { return onScreen >= 0; }, 10000, "the preview on screen");
        QObject::disconnect(connection);
        preview.add(onScreen);
        waitUntil([&] { return model->image() && !model->preparing() && !model->reloading(); },
                  30000, "the sharp image");
        sharp.add(ms(key));
    }
    published.print("arrow key to cached preview in the model");
    preview.print("arrow key to cached preview on screen");
    sharp.print("arrow key to sharp image (prefetched)");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-44s %7.1f MB\n", "peak RSS after browsing all frames",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    app.quitViewer();
    app.shutdown();
    return 0;
}
