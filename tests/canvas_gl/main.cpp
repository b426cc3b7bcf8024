// GoogleTest entry of the canvas GL tests: widgets need a QApplication, and
// its surface format must be chosen before the application exists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "canvas_support.h"
#include "kit/gl/gl_pipeline.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());
    QApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(sorvel::kit::testing::fixtureDir(), ignored);
    return status;
}
