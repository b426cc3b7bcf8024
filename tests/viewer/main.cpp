// GoogleTest entry of the viewer tests: results reach the main thread
// through the application's event loop.
#include <QApplication>
#include <gtest/gtest.h>

// Read by the leak checker of sanitizer builds (and unused elsewhere). The
// map data library sets up its network stack on first use (libcurl ->
// libssh2 -> OpenSSL), and OpenSSL keeps a small per-thread error record for
// the thread that loaded the map: the library's, made once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No display is needed, also when the tests are only listed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
