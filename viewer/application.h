// The viewer application: one process, several windows. It registers the
// preference defaults, creates windows, routes files opened from outside
// (command line, a second launch, the desktop's open requests) to the active
// window or a new one, flushes every window's model on quit and removes the
// scratch directory. A second launch hands its files to the running process
// over a local socket and exits.
// Thread-safety: main thread only.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <vector>

class QLocalServer;

namespace sorvel::viewer {

class ViewerWindow;

// The single-instance channel: the running viewer listens on a local
// socket; a later launch sends its paths, one UTF-8 line each, then "END",
// and waits for "OK". A request longer than 4 MiB or silent for 5 s is
// dropped.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(QObject* parent = nullptr);
    // Listens on `name`, taking over a socket file nobody answers on. False
    // when another process listens there or the socket cannot be made.
    bool listen(const QString& name);
    QString errorString() const { return m_error; }
    // Sends `paths` to whoever listens on `name`; true once it answered.
    static bool send(const QString& name, const QStringList& paths, int timeout_ms = 2000);

signals:
    // A later launch's paths as sent (an empty list: it asked for a window).
    void received(const QStringList& paths);

private:
    void accept();

    QLocalServer* m_server;
    QString m_error;
};

class ViewerApplication : public QApplication {
    Q_OBJECT
public:
    ViewerApplication(int& argc, char** argv);
    ~ViewerApplication() override;

    // The socket a running viewer listens on: $SORVEL_VIEWER_SOCKET when
    // set, else "sorvel-viewer-<uid>" in $XDG_RUNTIME_DIR (the temporary
    // folder without one).
    static QString socketName();
    // Sends `paths` (absolute; an empty list asks for a new window) to a
    // running viewer. True when one took them.
    static bool sendToRunningInstance(const QStringList& paths, int timeout_ms = 2000);
    // Listens for later launches; false (and a message on stderr) when
    // another process holds the socket.
    bool listen();

    // A new window, shown. Its model bootstraps when it appears.
    ViewerWindow* newWindow();
    // Files opened from outside: opened in the active window; with no
    // window they wait for the next one, which is created.
    void openFromOutside(const QStringList& paths);
    // Flushes every model, closes every window, removes the scratch
    // directory and quits. Also run when the event loop ends otherwise.
    void quitViewer();
    // The live windows, oldest first.
    std::vector<ViewerWindow*> windows() const;
    // Deletes the windows still open, then the scratch directory: the last
    // step before the process ends.
    void shutdown();

    // SIGTERM, SIGINT and SIGHUP quit as File ▸ Quit does (flush, scratch
    // removed) instead of ending the process where it stands.
    void quitOnSignals();

    // Absolute paths of the arguments that name existing files or folders
    // (relative ones resolved against the current folder).
    static QStringList existingPaths(const QStringList& arguments);

protected:
    bool event(QEvent* event) override;

private:
    void removeScratch();

    InstanceChannel* m_channel = nullptr;
    std::vector<QPointer<ViewerWindow>> m_windows;
    bool m_shutDown = false;
};

}  // namespace sorvel::viewer
