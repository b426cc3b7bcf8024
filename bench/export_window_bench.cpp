// sorvel-export-window-bench FILE OUT [tiff16|png16-stretched]: exports FILE
// from a real viewer window (the export flow with its background run,
// progress and notices) and prints, as "name<TAB>value" lines, the time from
// the start of the export to its completion notice and the longest the main
// thread went without serving a 5 ms timer meanwhile. scripts/bench_export_window.sh
// runs it beside `sorvel export` with the same options. A benchmark: it
// prints figures and fails on none.
#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kit/canvas/preview_cache.h"
#include "viewer/export_panel.h"
#include "viewer/preferences.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"

namespace fs = std::filesystem;
using namespace sorvel;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sorvel-export-window-bench FILE OUT tiff16|png16-stretched\n");
        return 2;
    }
    QApplication app(argc, argv);
    const fs::path file = fs::absolute(argv[1]), out = fs::absolute(argv[2]);
    const std::string mode = argv[3];
    const fs::path home = fs::temp_directory_path() /
                          ("sorvel-export-window-bench-" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(home);
    int status = 0;
    {
        viewer::Preferences preferences(
            std::make_unique<QSettings>(QString::fromStdString((home / "settings.ini").string()),
                                        QSettings::IniFormat),
            home / "recent.xbel");
        preferences.setRestoreSession(false);
        preferences.setAutomaticAnalysis(false);
        auto model = std::make_unique<viewer::ViewerModel>(
            kit::ImagePreviewCache::shared(), home / "store", home / "scratch", preferences,
            viewer::ViewerModel::kWindowReloadDelay);
        model->setLaunchArguments(QStringList{});
        viewer::ViewerWindow window(std::move(model));
        window.show();
        viewer::ViewerModel& m = *window.model();
        m.open({file});
        if (!QTest::qWaitFor([&] { return m.image() && !m.loading(); }, 60000)) {
            std::fprintf(stderr, "sorvel-export-window-bench: the image did not open\n");
            return 1;
        }
        kit::ExportOptions options = window.exportFlow()->defaultOptions();
        options.depth = kit::ExportDepth::uint16;
        if (mode == "png16-stretched") {
            options.format = kit::ExportFormat::png;
            options.appearance = true;
            options.stretch = true;
        } else {
            options.format = kit::ExportFormat::tiff;
            options.appearance = false;
        }

        QElapsedTimer clock, sinceTick;
        qint64 longestGap = 0;
        QTimer probe;
        probe.setInterval(5);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, sinceTick.restart());
        });
        clock.start();
        sinceTick.start();
        probe.start();
        window.exportFlow()->startExport(m.image(), out, options);
        const bool finished = QTest::qWaitFor([&] { return !m.exporting(); }, 600000);
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        probe.stop();
        std::printf("window_export_s\t%.3f\n", seconds);
        std::printf("longest_main_thread_gap_ms\t%lld\n", static_cast<long long>(longestGap));
        if (m.notice()) std::printf("notice\t%s\n", m.notice()->c_str());
        if (!finished || !fs::exists(out)) status = 1;
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
}
