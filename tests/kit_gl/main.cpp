// GoogleTest entry of the OpenGL tests: GL contexts need a QGuiApplication,
// and its surface format must be chosen before the application exists.
#include "kit/gl/gl_pipeline.h"

#include <QGuiApplication>
#include <QSurfaceFormat>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
