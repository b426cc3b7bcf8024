// The single-instance channel: a later launch's paths reach the running
// viewer in order (also names with spaces and non-ASCII letters), an empty
// request asks for a window, a stale socket file is taken over, a live one
// is not, and an oversized request is dropped without a reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <future>

#include "viewer/application.h"

using sorvel::viewer::InstanceChannel;

namespace {

// The client blocks on its socket, so it runs beside the event loop that
// serves the channel.
bool sendWhileServing(const QString& name, const QStringList& paths) {
    auto reply = std::async(std::launch::async, [&] { return InstanceChannel::send(name, paths); });
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return reply.get();
}

}  // namespace

TEST(AppInstance, PathsReachTheRunningViewer) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("socket"));
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(name)) << channel.errorString().toStdString();
    QSignalSpy received(&channel, &InstanceChannel::received);

    const QStringList paths = {QStringLiteral("/night/M 42 Hα.fits"),
                               QStringLiteral("/night/b.xisf")};
    EXPECT_TRUE(sendWhileServing(name, paths));
    ASSERT_TRUE(received.wait(2000) || received.count() == 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(), paths);

    EXPECT_TRUE(sendWhileServing(name, {}));
    ASSERT_TRUE(received.count() == 2 || received.wait(2000));
    EXPECT_TRUE(received.at(1).at(0).toStringList().isEmpty());

    // A second viewer does not steal the socket of a live one.
    InstanceChannel second;
    EXPECT_FALSE(second.listen(name));
    EXPECT_FALSE(second.errorString().isEmpty());
}

TEST(AppInstance, StaleSocketFileIsTakenOverAndNobodyListeningIsReported) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("socket"));
    // Nobody listens: a launch finds no running viewer.
    EXPECT_FALSE(InstanceChannel::send(name, {QStringLiteral("/a.fits")}, 300));

    // A socket file left behind by a viewer that was killed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = name.toLocal8Bit();
    ASSERT_LT(native.size(), static_cast<qsizetype>(sizeof address.sun_path));
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(name)) << channel.errorString().toStdString();
    QSignalSpy received(&channel, &InstanceChannel::received);
    EXPECT_TRUE(sendWhileServing(name, {QStringLiteral("/a.fits")}));
    ASSERT_TRUE(received.count() == 1 || received.wait(2000));
}

TEST(AppInstance, OversizedRequestIsDroppedWithoutAReply) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("socket"));
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(name));
    QSignalSpy received(&channel, &InstanceChannel::received);

    auto flood = std::async(std::launch::async, [&] {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(2000)) return QByteArray("no connection");
        const QByteArray line(1 << 20, 'x');
        for (int i = 0; i < 6 && socket.state() == QLocalSocket::ConnectedState; ++i) {
            socket.write(line);
            socket.waitForBytesWritten(2000);
        }
        socket.waitForReadyRead(1000);
        return socket.readAll();
    });
    while (flood.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    EXPECT_TRUE(flood.get().isEmpty());
    EXPECT_EQ(received.count(), 0);

    // The channel still serves the next launch.
    EXPECT_TRUE(sendWhileServing(name, {QStringLiteral("/b.fits")}));
}
