/*
 * Runs the viewer as one process with several windows. The constructor sets the application's
 * identity and preferences, and hooks flushing and scratch removal to the end of the event loop.
 * InstanceChannel passes a later launch's paths over a local socket to openFromOutside. That
 * method feeds the active model, or queues the paths in AppRouter::pending() for a new window;
 * desktop file-open events take the same route. Quitting by menu, signal or the loop's end flushes
 * every model before the scratch directory goes. shutdown() does the final deletion once, guarded
 * by a flag, so the destructor calling it again does nothing.
 */
#include "viewer/application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "viewer/icons/icons.h"
#include "viewer/preferences.h"
#include "viewer/router.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"

namespace sorvel::viewer {

namespace {

// A request is at most this long: thousands of paths, never a flood.
constexpr qint64 kMaxRequestBytes = 4 << 20;

// toStdString yields UTF-8 bytes. Order is kept and empty strings are not dropped here.
std::vector<std::filesystem::path> toPaths(const QStringList& paths) {
    std::vector<std::filesystem::path> out;
    for (const QString& p : paths) out.emplace_back(p.toStdString());
    return out;
}

// The write end of the signal pipe: a handler may only write() to it.
int g_signalWrite = -1;

// The other end of the socket pair is watched by the event loop, so quitViewer runs there and not
// inside the handler. The write's result is dropped because the handler has no way to report it.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalWrite, &byte, 1);
}

}  // namespace

ViewerApplication::ViewerApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setOrganizationName(QStringLiteral("Sorvel"));
    setApplicationName(QStringLiteral("SorvelViewer"));
    setApplicationDisplayName(QStringLiteral("Sorvel Viewer"));
    setDesktopFileName(QStringLiteral("org.sorvel.viewer"));
    setWindowIcon(symbolIcon(Symbol::Application));
    // The defaults are registered by the preferences object, made here
    // before any window reads it.
    Preferences::standard();
    // This runs however the loop ends. After quitViewer it flushes and removes a second time, and
    // remove_all then finds nothing and reports nothing.
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
        AppRouter::flushAll();
        removeScratch();
    });
    // A model without a window asks the application for the open panel.
    connect(&AppRouter::instance(), &AppRouter::openPanelRequested, this,
            [](QPointer<ViewerModel> model) {
                // The model may be gone by the time the request is handled, hence the check. Its
                // window() is passed as it is, possibly null.
                if (model) openPanel(model->window(), model);
            });
}

// This takes the same guarded path as shutdown(), so after an explicit call it returns at once.
ViewerApplication::~ViewerApplication() { shutdown(); }

// Example: with no override, XDG_RUNTIME_DIR=/run/user/1000 and uid 1000, the name is
// /run/user/1000/sorvel-viewer-1000. A variable naming no existing folder falls back to
// QDir::tempPath().
QString ViewerApplication::socketName() {
    const QString custom = qEnvironmentVariable("SORVEL_VIEWER_SOCKET");
    if (!custom.isEmpty()) return custom;
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
    return dir + QStringLiteral("/sorvel-viewer-") + QString::number(getuid());
}

// UserAccessOption restricts the socket to the user running the viewer.
InstanceChannel::InstanceChannel(QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

// This is a blocking client. Each wait gets the full timeout_ms on its own, so the whole exchange
// can last several times that. Two paths travel as "a\nb\nEND\n". A reply line not starting with
// OK counts as refused.
bool InstanceChannel::send(const QString& name, const QStringList& paths, int timeout_ms) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeout_ms)) return false;
    QByteArray request;
    for (const QString& p : paths) request += p.toUtf8() + '\n';
    request += "END\n";
    socket.write(request);
    if (!socket.waitForBytesWritten(timeout_ms)) return false;
    // The running viewer answers once it has taken the request.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(timeout_ms)) return false;
    return socket.readLine().startsWith("OK");
}

bool InstanceChannel::listen(const QString& name) {
    // Qt replaces a socket file of that name, even a live one; so a viewer
    // that answers there keeps it.
    QLocalSocket probe;
    probe.connectToServer(name);
    // An answer within 500 ms means a live viewer holds the name; no answer lets the file be
    // removed below.
    if (probe.waitForConnected(500)) {
        m_error = QStringLiteral("another viewer is running on ") + name;
        return false;
    }
    // A file left by a viewer that ended without removing it.
    QLocalServer::removeServer(name);
    // On failure m_error keeps Qt's reason, printed by ViewerApplication::listen.
    if (m_server->listen(name)) return true;
    m_error =
        QStringLiteral("cannot listen on ") + name + QStringLiteral(": ") + m_server->errorString();
    return false;
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A silent or stuck client is dropped after a while.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        // readyRead can fire several times for one request. The bytes stay buffered, peeked and
        // not read, until the buffer ends with the END line.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // The size is checked before peeking, so the peek below always sees the whole buffer.
            if (socket->bytesAvailable() > kMaxRequestBytes) {
                socket->abort();
                return;
            }
            const QByteArray request = socket->peek(kMaxRequestBytes);
            if (!request.endsWith("END\n")) return;  // more to come
            socket->readAll();
            // Example: "a\nb\nEND\n" splits into a, b, END and an empty string, and the two
            // removals leave a and b. A bare "END\n" leaves an empty list, which asks for a new
            // window. Blank lines are dropped as well.
            QStringList lines = QString::fromUtf8(request).split(QLatin1Char('\n'));
            lines.removeLast();  // after the last newline
            lines.removeLast();  // END
            lines.removeAll(QString());
            // The reply goes out before the signal, so the sender is released however long
            // handling the paths takes.
            socket->write("OK\n");
            socket->flush();
            socket->disconnectFromServer();
            emit received(lines);
        });
    }
}

bool ViewerApplication::sendToRunningInstance(const QStringList& paths, int timeout_ms) {
    return InstanceChannel::send(socketName(), paths, timeout_ms);
}

// Received paths are filtered to existing ones. A non-empty request whose paths are all missing
// reaches openFromOutside as an empty list and opens nothing. An empty request opens a window.
bool ViewerApplication::listen() {
    m_channel = new InstanceChannel(this);
    if (!m_channel->listen(socketName())) {
        std::fprintf(stderr, "sorvel-viewer: %s\n",
                     m_channel->errorString().toLocal8Bit().constData());
        return false;
    }
    connect(m_channel, &InstanceChannel::received, this, [this](const QStringList& sent) {
        const QStringList paths = existingPaths(sent);
        if (sent.isEmpty())
            newWindow();
        else
            openFromOutside(paths);
    });
    return true;
}

// QFileInfo resolves relative arguments against this process's working directory. For a forwarded
// request that is the running viewer's folder, not the sender's.
QStringList ViewerApplication::existingPaths(const QStringList& arguments) {
    QStringList out;
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        const QFileInfo info(argument);
        if (info.exists()) out << info.absoluteFilePath();
    }
    return out;
}

// m_windows keeps QPointers, so a deleted window becomes null and is skipped by windows(). The
// window's new-window and quit requests are routed back here.
ViewerWindow* ViewerApplication::newWindow() {
    auto* window = new ViewerWindow;
    connect(window, &ViewerWindow::newWindowRequested, this, [this] { newWindow(); });
    connect(window, &ViewerWindow::quitRequested, this, &ViewerApplication::quitViewer);
    m_windows.emplace_back(window);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

std::vector<ViewerWindow*> ViewerApplication::windows() const {
    std::vector<ViewerWindow*> out;
    for (const auto& w : m_windows)
        if (w) out.push_back(w);
    return out;
}

// The target is AppRouter's active model, not the newest window. Its collection is replaced by the
// new paths.
void ViewerApplication::openFromOutside(const QStringList& paths) {
    if (paths.isEmpty()) return;
    if (ViewerModel* active = AppRouter::active()) {
        active->open(toPaths(paths));
        if (QWidget* window = active->window()) {
            window->raise();
            window->activateWindow();
        }
        return;
    }
    // No window: the next one opens them when it bootstraps.
    auto& pending = AppRouter::pending();
    // The paths are appended before newWindow, because the new window's model takes them when it
    // bootstraps.
    const auto more = toPaths(paths);
    pending.insert(pending.end(), more.begin(), more.end());
    newWindow();
}

// FileOpen is the desktop asking this running process to open a file. The file is checked for
// existence like an argument, and the event is marked handled.
bool ViewerApplication::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        const auto* open = static_cast<QFileOpenEvent*>(event);
        openFromOutside(existingPaths({open->file()}));
        return true;
    }
    return QApplication::event(event);
}

// This is a self-pipe over a socket pair: the handler writes to fds[0], and the notifier wakes the
// event loop on fds[1]. A second call returns at once because g_signalWrite is already set. If
// socketpair fails, no handler is installed. SA_RESTART resumes system calls that a signal
// interrupted.
void ViewerApplication::quitOnSignals() {
    int fds[2];
    if (g_signalWrite >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    g_signalWrite = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd = fds[1]] {
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(fd, &byte, 1);
        // Each byte read calls quitViewer, so a second signal before the loop ends runs it again.
        quitViewer();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Flushing comes first, while every model and its window still exist.
void ViewerApplication::quitViewer() {
    AppRouter::flushAll();
    closeAllWindows();
    removeScratch();
    quit();
}

void ViewerApplication::shutdown() {
    // The test entry calls this explicitly and the destructor calls it again; the flag makes the
    // second call a no-op.
    if (m_shutDown) return;
    m_shutDown = true;
    AppRouter::flushAll();
    // Each model's queues finish their current item as the window goes, so
    // nothing writes into the scratch directory after it is removed.
    for (ViewerWindow* window : windows()) delete window;
    m_windows.clear();
    removeScratch();
    delete m_channel;
    m_channel = nullptr;
}

void ViewerApplication::removeScratch() {
    std::error_code ignored;  // a failure to remove it is not reported
    std::filesystem::remove_all(scratchRoot(), ignored);
}

}  // namespace sorvel::viewer
