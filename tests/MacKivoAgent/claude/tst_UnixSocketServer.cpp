// The hook socket with real clients: what ends a message, a silent client, the socket file.
#include "MacKivoAgent/claude/UnixSocketServer.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace MacKivo;

namespace {

// A started server and what it received, with the time each message came in.
struct Receiving {
    QTemporaryDir folder;
    QMutex mutex;
    QList<QByteArray> messages;
    QList<qint64> times;
    QElapsedTimer clock;
    std::unique_ptr<UnixSocketServer> server;

    Receiving()
    {
        clock.start();
        server = std::make_unique<UnixSocketServer>(folder.filePath("support/claude.sock"), [this](QByteArray message) {
            QMutexLocker lock(&mutex);
            messages << message;
            times << clock.elapsed();
        });
    }
    QList<QByteArray> received()
    {
        QMutexLocker lock(&mutex);
        return messages;
    }
};

std::unique_ptr<QLocalSocket> client(const QString& path)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    if (!socket->waitForConnected(2000))
        qWarning("no connection: %s", qPrintable(socket->errorString()));
    return socket;
}

} // namespace

class tst_UnixSocketServer : public QObject {
    Q_OBJECT

private slots:
    // A socket file left by an earlier run is replaced; the new one is the owner's alone.
    void socketFile()
    {
        Receiving r;
        QVERIFY(QDir().mkpath(r.folder.filePath("support")));
        QFile stale(r.server->path());
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        QVERIFY(r.server->start());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(r.server->path()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0600u);
        r.server.reset();
        QVERIFY(!QFileInfo::exists(r.folder.filePath("support/claude.sock")));
    }

    void whatEndsAMessage()
    {
        Receiving r;
        QVERIFY(r.server->start());

        // A line ends the message at once, even with the connection still open.
        auto open = client(r.server->path());
        open->write("{\"a\":1}\n");
        open->flush();
        QTRY_COMPARE_WITH_TIMEOUT(r.received(), QList<QByteArray>{"{\"a\":1}\n"}, 1500);
        QTRY_VERIFY(open->state() == QLocalSocket::UnconnectedState); // the agent closed it

        // Without a line feed: at the end of the stream. Two lines in one write: one message.
        auto closing = client(r.server->path());
        closing->write("no line feed");
        closing->flush();
        closing->disconnectFromServer();
        auto two = client(r.server->path());
        two->write("one\ntwo\n");
        two->flush();
        QTRY_COMPARE(r.received(), (QList<QByteArray>{"{\"a\":1}\n", "no line feed", "one\ntwo\n"}));
    }

    // A client that says nothing delays no other: the next one's message arrives while the silent
    // one is still connected, and the silent one is let go once its own 2 s are over.
    void silentClientDelaysNoOne()
    {
        Receiving r;
        QVERIFY(r.server->start());
        auto silent = client(r.server->path());
        auto next = client(r.server->path());
        next->write("after\n");
        next->flush();
        QTRY_COMPARE_WITH_TIMEOUT(r.received(), QList<QByteArray>{"after\n"}, 5000);
        QCOMPARE(silent->state(), QLocalSocket::ConnectedState);
        QTRY_VERIFY_WITH_TIMEOUT(silent->state() == QLocalSocket::UnconnectedState, 5000);
        QCOMPARE(r.received(), QList<QByteArray>{"after\n"});
    }

    void pathTooLong()
    {
        QTemporaryDir folder;
        QString path = folder.path() + "/";
        path += QString(104 - path.size(), 'x');
        QCOMPARE(QFile::encodeName(path).size(), 104);
        UnixSocketServer server(path, [](QByteArray) {});
        const auto started = server.start();
        QVERIFY(!started);
        QCOMPARE(started.error(), QString::fromLocal8Bit(std::strerror(ENAMETOOLONG)));
    }
};

QTEST_GUILESS_MAIN(tst_UnixSocketServer)
#include "tst_UnixSocketServer.moc"
