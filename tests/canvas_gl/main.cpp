// GoogleTest entry of the canvas GL tests: widgets need a QApplication, and
// its surface format must be chosen before the application exists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "kit/gl/gl_pipeline.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
