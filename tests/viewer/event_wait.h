// Waiting for results that reach the main thread as queued calls: the
// event loop runs while the test waits. Shared by the viewer's tests.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace sorvel::test {

// Runs the event loop until `done` holds; false after 10 s.
template <class Done>
bool waitFor(Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Lets the event loop run, for results that must not come.
inline void spin(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace sorvel::test
