// GoogleTest entry of the viewer window tests: the application object is
// the viewer's own, its surface format chosen before it exists, and every
// per-user folder (settings, store, scratch, the instance socket) points
// into a folder of the run, removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSurfaceFormat>
#include <filesystem>
#include <string>

#include "kit/gl/gl_pipeline.h"
#include "viewer/application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("sorvel-viewer-gl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "tmp");
    qputenv("XDG_DATA_HOME", (home / "data").c_str());
    qputenv("XDG_CONFIG_HOME", (home / "config").c_str());
    qputenv("XDG_CACHE_HOME", (home / "cache").c_str());
    qputenv("TMPDIR", (home / "tmp").c_str());
    qputenv("SORVEL_VIEWER_SOCKET", (home / "socket").c_str());
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());
    int status = 0;
    {
        sorvel::viewer::ViewerApplication app(argc, argv);
        status = RUN_ALL_TESTS();
        app.shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
