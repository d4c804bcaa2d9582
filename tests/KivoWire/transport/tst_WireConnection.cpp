#include "support/WireTestSupport.h"
#include "KivoWire/transport/WireThread.h"

#include <QAbstractEventDispatcher>
#include <QSemaphore>

#include "KivoWire/coding/Message.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

using namespace KivoWire;
using namespace WireTest;

namespace {

QByteArray encoded(Channel channel, const QByteArray& payload) { return Frame{channel, payload}.encoded(); }

// Names of this process's threads, as the system shows them.
QStringList threadNames()
{
    QStringList names;
    for (const auto& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

// The scheduler's state letter ('R' running, 'S' sleeping…) and the CPU ticks so far of this
// process's thread of that name.
std::pair<char, qint64> threadState(const QString& name)
{
    for (const auto& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll()).trimmed() != name)
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            break;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            return {fields[0].at(0), fields[11].toLongLong() + fields[12].toLongLong()};
    }
    return {'?', -1};
}

QStringList sClientArguments(quint16 port) { return {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-nocommands"}; }

} // namespace

class tst_WireConnection : public QObject {
    Q_OBJECT

private slots:
    // Two phones with different keys: each side gets the other's frames in order, the server knows
    // which identity each used, events arrive on this thread and all sockets share one network thread.
    void exchangesFramesBothWays()
    {
        const PreSharedKey first = deviceKey(), second = deviceKey();
        WireListener listener({first, second});
        std::vector<Peer> clients;
        clients.push_back(connectClient(listener.serverPort(), second));
        clients.push_back(connectClient(listener.serverPort(), first));
        for (int i = 0; i < 8; ++i)
            clients.push_back(connectClient(listener.serverPort(), i % 2 ? first : second));
        QTRY_COMPARE(listener.accepted.size(), clients.size());
        for (auto& peer : listener.accepted)
            QTRY_VERIFY(peer.recorder->isReady());
        QCOMPARE(threadNames().count(QStringLiteral("mackivo.wire")), 1);

        QThread* deliveredOn = nullptr;
        connect(clients[0].connection.get(), &WireConnection::frame, this, [&] { deliveredOn = QThread::currentThread(); });

        for (std::size_t c = 0; c < 2; ++c) {
            auto& client = clients[c];
            QTRY_VERIFY(client.recorder->isReady());
            QCOMPARE(client.connection->pskIdentity(), (c == 0 ? second : first).identity);
            for (int i = 0; i < 3; ++i)
                client.connection->send(Frame{Channel::terminal, QByteArray::number(int(c) * 10 + i)});
        }
        // Find the server side of each client by what it received.
        for (std::size_t c = 0; c < 2; ++c) {
            const QByteArray firstPayload = QByteArray::number(int(c) * 10);
            Peer* server = nullptr;
            QTRY_VERIFY(std::ranges::any_of(listener.accepted, [&](Peer& p) {
                if (p.recorder->frames.size() == 3 && p.recorder->frames[0].payload == firstPayload)
                    server = &p;
                return server != nullptr;
            }));
            QCOMPARE(server->recorder->frames[2], (Frame{Channel::terminal, QByteArray::number(int(c) * 10 + 2)}));
            QCOMPARE(server->connection->pskIdentity(), (c == 0 ? second : first).identity);
            QCOMPARE(server->connection->remoteHost(), std::optional<QString>("127.0.0.1"));

            server->connection->send(ControlMessage{ControlMessage::ping{18446744073709551615ull}});
            server->connection->send(Frame{Channel::video, QByteArray(300000, 'v')});
            auto& client = *clients[c].recorder;
            QTRY_COMPARE(client.frames.size(), std::size_t(2));
            const auto ping = decodeMessage<ControlMessage>(client.frames[0]);
            QVERIFY(ping);
            QCOMPARE(std::get<ControlMessage::ping>(ping->value).id, 18446744073709551615ull);
            QCOMPARE(client.frames[1].payload, QByteArray(300000, 'v'));
            QCOMPARE(client.events, QStringList({"ready", "frame", "frame"}));
        }
        QCOMPARE(deliveredOn, QThread::currentThread());
    }

    // openssl as the phone: it completes a handshake with either suite, its frames are decoded, ours reach it.
    void opensslClient_data()
    {
        QTest::addColumn<QString>("cipher");
        QTest::newRow("chacha20") << "ECDHE-PSK-CHACHA20-POLY1305";
        QTest::newRow("aes256") << "PSK-AES256-GCM-SHA384";
    }
    void opensslClient()
    {
        QFETCH(QString, cipher);
        const PreSharedKey key = deviceKey();
        WireListener listener({{"pair", SecureTransport::makeKey()}, key});
        Openssl client(sClientArguments(listener.serverPort()) + QStringList{"-tls1_2", "-cipher", cipher} + pskArguments(key));
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = listener.accepted.front();
        QTRY_VERIFY(server.recorder->isReady());
        QCOMPARE(server.connection->pskIdentity(), key.identity);
        QTRY_VERIFY(client.output.contains(("Cipher is " + cipher).toLatin1()));

        client.write(encoded(Channel::terminal, "{\"a\":1}") + encoded(Channel::pty, QByteArray(5000, 'p')));
        QTRY_COMPARE(server.recorder->frames.size(), std::size_t(2));
        QCOMPARE(server.recorder->frames[0], (Frame{Channel::terminal, "{\"a\":1}"}));
        QCOMPARE(server.recorder->frames[1].payload.size(), 5000);

        server.connection->send(Frame{Channel::claude, "hello phone"});
        QTRY_VERIFY(client.output.contains(encoded(Channel::claude, "hello phone")));
    }

    // openssl as the agent: our client connects, and frames go both ways.
    void opensslServer()
    {
        const PreSharedKey key = deviceKey();
        Openssl server(QStringList{"s_server", "-accept", "127.0.0.1:0", "-nocert", "-tls1_2", "-naccept", "1", "-cipher",
                                   "ECDHE-PSK-CHACHA20-POLY1305:PSK-AES256-GCM-SHA384"}
                       + pskArguments(key));
        const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
        QRegularExpressionMatch match;
        QTRY_VERIFY((match = accept.match(QString::fromLatin1(server.output))).hasMatch());

        auto client = connectClient(quint16(match.captured(1).toUInt()), key);
        QTRY_VERIFY(client.recorder->isReady());
        QTRY_VERIFY(server.output.contains("CIPHER is ECDHE-PSK-CHACHA20-POLY1305"));
        QVERIFY(!server.output.contains("PSK warning"));

        client.connection->send(Frame{Channel::jobs, "to the agent"});
        QTRY_VERIFY(server.output.contains(encoded(Channel::jobs, "to the agent")));
        server.write(encoded(Channel::screen, "to the phone"));
        QTRY_COMPARE(client.recorder->frames.size(), std::size_t(1));
        QCOMPARE(client.recorder->frames[0], (Frame{Channel::screen, "to the phone"}));
        QCOMPARE(client.connection->pskIdentity(), key.identity);
    }

    // Handshakes the agent must refuse: the connection never becomes ready and closes with the error.
    void refusedHandshakes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("wrong key") << "wrong key";
        QTest::newRow("unknown identity") << "unknown identity";
        QTest::newRow("identity in lower case") << "lower case";
        QTest::newRow("TLS 1.3 only") << "tls13";
        QTest::newRow("certificate cipher only") << "certificate";
    }
    void refusedHandshakes()
    {
        QFETCH(QString, kind);
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        QStringList arguments = sClientArguments(listener.serverPort());
        if (kind == "wrong key")
            arguments << "-tls1_2" << pskArguments({key.identity, SecureTransport::makeKey()});
        else if (kind == "unknown identity")
            arguments << "-tls1_2" << pskArguments(deviceKey());
        else if (kind == "lower case")
            arguments << "-tls1_2" << pskArguments({QString::fromStdString(key.identity).toLower().toStdString(), key.key});
        else if (kind == "tls13")
            arguments << "-tls1_3" << pskArguments(key);
        else
            arguments << "-tls1_2" << "-cipher" << "ECDHE-RSA-AES256-GCM-SHA384:AES256-SHA256" << pskArguments(key);

        Openssl client(arguments);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = *listener.accepted.front().recorder;
        QTRY_VERIFY(server.isClosed());
        QCOMPARE(server.events, QStringList({"closed"}));
        QVERIFY(server.networkCode().has_value());
        QTRY_COMPARE(client.state(), QProcess::NotRunning);
        QVERIFY(client.exitCode() != 0 || !client.output.contains("Cipher is"));
    }

    // Our own client with a key the agent does not hold: both ends report the failure.
    void wrongKeyFailsBothEnds()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto client = connectClient(listener.serverPort(), {key.identity, SecureTransport::makeKey()});
        QTRY_VERIFY(client.recorder->isClosed());
        QCOMPARE(client.recorder->events, QStringList({"closed"}));
        QVERIFY(client.recorder->networkCode().has_value());
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        QTRY_VERIFY(listener.accepted.front().recorder->isClosed());
        QCOMPARE(listener.accepted.front().recorder->events, QStringList({"closed"}));
    }

    // After work the network thread stays awake a moment for the answer, then sleeps again: once
    // the traffic has stopped it is seen asleep, using no CPU between two looks.
    void networkThreadSleepsAfterWork()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = listener.accepted.front();
        QTRY_VERIFY(server.recorder->isReady());
        // Round trips one after the other (the server echoes, the client sends the next), in an
        // event loop of their own: QTRY's polling would sleep between them.
        constexpr int trips = 200;
        connect(server.connection.get(), &WireConnection::frame, this, [&](const Frame& f) { server.connection->send(f); });
        QEventLoop loop;
        connect(client.connection.get(), &WireConnection::frame, &loop, [&](const Frame& f) {
            if (const int next = f.payload.toInt() + 1; next < trips)
                client.connection->send(Frame{Channel::input, QByteArray::number(next)});
            else
                loop.quit();
        });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        client.connection->send(Frame{Channel::input, "0"});
        loop.exec();
        QCOMPARE(client.recorder->frames.size(), std::size_t(trips));
        qint64 lastTicks = -1;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            const auto [state, ticks] = threadState(QStringLiteral("mackivo.wire"));
            const bool idle = state == 'S' && ticks == lastTicks;
            lastTicks = ticks;
            return idle;
        }()), 10000);
    }

    void closeTwiceGivesOneClosed()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_VERIFY(client.recorder->isReady());
        client.connection->close();
        client.connection->close();
        QTRY_VERIFY(client.recorder->isClosed());
        client.connection->send(Frame{Channel::pty, "after close"});
        QCOMPARE(client.connection->queuedBytes(), 0);
        // The server sees an orderly end.
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        QTRY_VERIFY(listener.accepted.front().recorder->isClosed());
        QCOMPARE(listener.accepted.front().recorder->error, std::nullopt);
        QCOMPARE(client.recorder->events, QStringList({"ready", "closed"}));
        QCOMPARE(client.recorder->error, std::nullopt);
    }

    // A close from another thread while frames are arriving still ends the stream with one last closed.
    void closeFromAnotherThread()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = listener.accepted.front();
        QTRY_VERIFY(server.recorder->isReady());
        for (int i = 0; i < 200; ++i)
            client.connection->send(Frame{Channel::input, QByteArray(100, 'i')});
        std::unique_ptr<QThread> closer(QThread::create([c = server.connection] { c->close(); c->close(); }));
        closer->start();
        QVERIFY(closer->wait());
        QTRY_VERIFY(server.recorder->isClosed());
        QCOMPARE(server.recorder->events.count("closed"), 1);
        QCOMPARE(server.recorder->events.last(), QString("closed"));
    }

    void framesThenEndOfStream()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto peer = bareClient(listener.serverPort(), key);
        QTRY_VERIFY(peer->isEncrypted());
        peer->write(encoded(Channel::control, "{}") + encoded(Channel::screen, "second"));
        peer->disconnectFromHost();
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = *listener.accepted.front().recorder;
        QTRY_VERIFY(server.isClosed());
        QCOMPARE(server.events, QStringList({"ready", "frame", "frame", "closed"}));
        QCOMPARE(server.frames[1], (Frame{Channel::screen, "second"}));
        QCOMPARE(server.error, std::nullopt);
    }

    // A frame with channel byte 12 fails its whole receive, including the good frame before it.
    void badChannelDropsItsReceive()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto peer = bareClient(listener.serverPort(), key);
        QTRY_VERIFY(peer->isEncrypted());
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = *listener.accepted.front().recorder;
        peer->write(encoded(Channel::terminal, "earlier"));
        QTRY_COMPARE(server.frames.size(), std::size_t(1));

        QByteArray bad = encoded(Channel::terminal, "same receive");
        bad += QByteArray::fromHex("0C00000002") + "{}";
        peer->write(bad);
        QTRY_VERIFY(server.isClosed());
        QCOMPARE(server.events, QStringList({"ready", "frame", "closed"}));
        QVERIFY(server.error);
        QCOMPARE(server.error->value, (std::variant<WireError::network, FramingError>(FramingError{FramingError::unknownChannel{12}})));
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    }

    void queuedBytesCountsUntilTaken()
    {
        const PreSharedKey key = deviceKey();
        BareListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_VERIFY(client.recorder->isReady());
        {
            // Hold the network thread so that nothing can be handed over before the first look.
            const auto network = WireThread::acquire();
            QSemaphore held, release;
            QMetaObject::invokeMethod(network->eventDispatcher(), [&] { held.release(); release.acquire(); });
            held.acquire();
            client.connection->send(Frame{Channel::pty, QByteArray(1000, 'q')});
            QCOMPARE(client.connection->queuedBytes(), 1005);
            release.release();
        }
        QTRY_COMPARE(client.connection->queuedBytes(), 0);
        QTRY_COMPARE(listener.sockets.front()->bytesAvailable(), 1005);
        // A goodbye is not counted.
        client.connection->goodbye("bye");
        QCOMPARE(client.connection->queuedBytes(), 0);
    }

    // A reader that stops reading: what it has not taken stays counted, and the count falls back to 0
    // once it reads again.
    void queuedBytesUnderSlowReader()
    {
        const PreSharedKey key = deviceKey();
        BareListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_VERIFY(client.recorder->isReady());
        QTRY_COMPARE(listener.sockets.size(), std::size_t(1));
        QSslSocket& reader = *listener.sockets.front();
        const int small = 64 * 1024;
        QCOMPARE(::setsockopt(int(reader.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        reader.setReadBufferSize(small);

        constexpr int frames = 256;
        constexpr qint64 total = frames * (64 * 1024 + 5);
        for (int i = 0; i < frames; ++i)
            client.connection->send(Frame{Channel::video, QByteArray(64 * 1024, char(i))});
        QTRY_VERIFY(reader.bytesAvailable() > 0);
        // The reader's buffers and the kernel's hold a few MiB at most; the rest is still ours.
        QVERIFY2(client.connection->queuedBytes() > total / 2, QByteArray::number(client.connection->queuedBytes()));

        qint64 received = 0;
        connect(&reader, &QIODevice::readyRead, this, [&] { received += reader.readAll().size(); });
        reader.setReadBufferSize(0);
        received += reader.readAll().size();
        QTRY_COMPARE_WITH_TIMEOUT(received, total, 60000);
        QTRY_COMPARE(client.connection->queuedBytes(), 0);
    }

    // A peer that sends requests and never reads the answers: the connection stops reading it once
    // the answers waiting for it pass the high-water mark, instead of holding all of them. Nothing
    // is lost: once the peer reads, every request is answered.
    void peerThatDoesNotReadIsNotReadEither()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto peer = bareClient(listener.serverPort(), key);
        QTRY_VERIFY(peer->isEncrypted());
        const int small = 64 * 1024;
        QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        peer->setReadBufferSize(small);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        WireConnection& server = *listener.accepted.front().connection;
        connect(&server, &WireConnection::frame, &server, [&server](const Frame& f) { server.send(f); }); // echo

        constexpr int count = 6000;
        const QByteArray request = encoded(Channel::terminal, QByteArray(4 * 1024, 'r'));
        for (int i = 0; i < count; ++i)
            peer->write(request);
        auto& received = listener.accepted.front().recorder->frames;
        // Let the server read all it will.
        std::size_t seen = 0;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            const bool still = received.size() == seen && received.size() > 0;
            seen = received.size();
            QTest::qWait(300);
            return still && received.size() == seen;
        }()), 30000);
        QVERIFY2(received.size() < std::size_t(count), QByteArray::number(qulonglong(received.size())));
        const qint64 bound = WireConnection::outgoingHighWater + 2 * 1024 * 1024;
        QVERIFY2(server.queuedBytes() <= bound, QByteArray::number(server.queuedBytes()));

        // The peer reads: everything flows again.
        qint64 echoed = 0;
        connect(peer.get(), &QIODevice::readyRead, this, [&] { echoed += peer->readAll().size(); });
        peer->setReadBufferSize(0);
        echoed += peer->readAll().size();
        QTRY_COMPARE_WITH_TIMEOUT(echoed, qint64(count) * request.size(), 60000);
        QCOMPARE(received.size(), std::size_t(count));
    }

    // One connection flooding frames does not keep another's from its consumer: events come in
    // turns of at most maxEventsPerTurn.
    void busyConnectionTakesTurns()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto busy = connectClient(listener.serverPort(), key);
        QTRY_VERIFY(busy.recorder->isReady());
        auto quiet = connectClient(listener.serverPort(), key);
        QTRY_VERIFY(quiet.recorder->isReady());
        QTRY_COMPARE(listener.accepted.size(), std::size_t(2));
        for (auto& p : listener.accepted)
            QTRY_VERIFY(p.recorder->isReady());

        QString order;
        for (auto& p : listener.accepted)
            connect(p.connection.get(), &WireConnection::frame, this,
                    [&order](const Frame& f) { order += f.payload == "quiet" ? 'Q' : 'B'; });
        // This thread stays away while the network thread reads the busy connection, then the quiet
        // one: the busy one's events are first in line.
        constexpr int count = 20000;
        for (int i = 0; i < count; ++i)
            busy.connection->send(Frame{Channel::terminal, "busy"});
        QThread::msleep(1500);
        quiet.connection->send(Frame{Channel::terminal, "quiet"});
        QThread::msleep(1000);
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), count + 1, 30000);
        const qsizetype at = order.indexOf('Q');
        QVERIFY2(at >= 0 && at < count / 2, qPrintable(QString::number(at)));
    }

    // A peer that ends its stream while its reading is held back still has every frame delivered.
    void endOfStreamWaitsForHeldFrames()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto peer = bareClient(listener.serverPort(), key);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        WireConnection& server = *listener.accepted.front().connection;
        server.setInboundLimits({Frame::maxPayload, 1024});
        QTRY_VERIFY(peer->isEncrypted());
        QByteArray all;
        for (int i = 0; i < 2000; ++i)
            all += encoded(Channel::terminal, QByteArray::number(i).leftJustified(100, '.'));
        peer->write(all);
        peer->disconnectFromHost();
        auto& recorder = *listener.accepted.front().recorder;
        QTRY_VERIFY_WITH_TIMEOUT(recorder.isClosed(), 30000);
        QCOMPARE(recorder.frames.size(), std::size_t(2000));
        QCOMPARE(recorder.frames.back().payload, QByteArray::number(1999).leftJustified(100, '.'));
        QCOMPARE(recorder.error, std::nullopt);
    }

    // goodbye: the peer gets the message, then our side closes with no error.
    void goodbyeClosesAfterHandingOver()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key});
        auto client = connectClient(listener.serverPort(), key);
        QTRY_COMPARE(listener.accepted.size(), std::size_t(1));
        auto& server = listener.accepted.front();
        QTRY_VERIFY(server.recorder->isReady());
        server.connection->send(Frame{Channel::terminal, "before"});
        server.connection->goodbye(Goodbye::paired);
        QTRY_VERIFY(server.recorder->isClosed());
        QCOMPARE(server.recorder->error, std::nullopt);

        QTRY_VERIFY(client.recorder->isClosed());
        QCOMPARE(client.recorder->events, QStringList({"ready", "frame", "frame", "closed"}));
        const auto goodbye = decodeMessage<ControlMessage>(client.recorder->frames[1]);
        QVERIFY(goodbye);
        QCOMPARE(std::get<ControlMessage::goodbye>(goodbye->value).reason, std::string(Goodbye::paired));
        QCOMPARE(client.recorder->error, std::nullopt);
    }

    void refusedPortClosesAtOnce()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        auto client = connectClient(port, deviceKey());
        QTRY_VERIFY(client.recorder->isClosed());
        QCOMPARE(client.recorder->events, QStringList({"closed"}));
        QCOMPARE(client.recorder->networkCode(), QAbstractSocket::ConnectionRefusedError);
    }

    // A target that accepts TCP but never answers TLS: the client gives up after its timeout.
    void silentServerTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        auto client = connectClient(silent.serverPort(), deviceKey(), std::chrono::milliseconds(300));
        QTRY_VERIFY(client.recorder->isClosed());
        QCOMPARE(client.recorder->events, QStringList({"closed"}));
        QCOMPARE(client.recorder->networkCode(), QAbstractSocket::SocketTimeoutError);
    }

    // Garbage, a handshake that stops half way and a peer that vanishes mid-frame each close their
    // connection with an error; a healthy connection beside them carries on, and once everything is
    // gone so are the descriptors and threads.
    void badInputLeaksNothing()
    {
        const PreSharedKey key = deviceKey();
        WireListener listener({key}, std::chrono::milliseconds(500));
        {
            auto warmUp = connectClient(listener.serverPort(), key);
            QTRY_VERIFY(warmUp.recorder->isReady());
        }
        listener.accepted.clear();
        QTRY_COMPARE(threadNames().count(QStringLiteral("mackivo.wire")), 0);
        const int descriptors = openDescriptors();
        const int threads = threadCount();

        {
            auto healthy = connectClient(listener.serverPort(), key);
            QTRY_VERIFY(healthy.recorder->isReady());

            QTcpSocket garbage;
            garbage.connectToHost(QHostAddress::LocalHost, listener.serverPort());
            QTRY_COMPARE(garbage.state(), QAbstractSocket::ConnectedState);
            garbage.write("GET / HTTP/1.1\r\nHost: agent\r\n\r\n");

            QTcpSocket truncated;
            truncated.connectToHost(QHostAddress::LocalHost, listener.serverPort());
            QTRY_COMPARE(truncated.state(), QAbstractSocket::ConnectedState);
            // A handshake record header announcing 512 bytes, then only the start of a ClientHello.
            truncated.write(QByteArray::fromHex("160301020001000200030300"));

            auto vanishing = bareClient(listener.serverPort(), key);
            QTRY_VERIFY(vanishing->isEncrypted());
            vanishing->write(encoded(Channel::pty, QByteArray(100, 'x')).left(40));
            QTRY_COMPARE(vanishing->encryptedBytesToWrite() + vanishing->bytesToWrite(), 0);

            QTRY_COMPARE(listener.accepted.size(), std::size_t(4));
            auto serverOf = [&](auto&& accept) -> Recorder& {
                for (auto& p : listener.accepted)
                    if (accept(*p.recorder))
                        return *p.recorder;
                qFatal("no such connection");
            };
            // The vanishing peer is the one that became ready without frames (besides the healthy one, which gets one).
            healthy.connection->send(Frame{Channel::terminal, "still here"});
            QTRY_VERIFY(std::ranges::any_of(listener.accepted, [](Peer& p) { return p.recorder->frames.size() == 1; }));
            Recorder& healthyServer = serverOf([](Recorder& r) { return r.frames.size() == 1; });
            Recorder& vanishingServer = serverOf([&](Recorder& r) { return r.isReady() && &r != &healthyServer; });
            vanishing->abort();

            QTRY_VERIFY(std::ranges::all_of(listener.accepted, [&](Peer& p) {
                return p.recorder.get() == &healthyServer || p.recorder->isClosed();
            }));
            for (auto& p : listener.accepted) {
                if (p.recorder.get() == &healthyServer)
                    continue;
                QVERIFY2(p.recorder->error.has_value(), qPrintable(p.recorder->events.join(',')));
                QCOMPARE(p.recorder->events.last(), QString("closed"));
            }
            QVERIFY(vanishingServer.frames.empty());
            QCOMPARE(vanishingServer.networkCode(), QAbstractSocket::RemoteHostClosedError);

            // The healthy pair still works both ways.
            QVERIFY(!healthyServer.isClosed());
            Peer& healthyPeer = *std::ranges::find_if(listener.accepted, [&](Peer& p) { return p.recorder.get() == &healthyServer; });
            healthyPeer.connection->send(Frame{Channel::terminal, "and you?"});
            QTRY_COMPARE(healthy.recorder->frames.size(), std::size_t(1));
            QVERIFY(!healthy.recorder->isClosed());
        }
        listener.accepted.clear();
        QTRY_COMPARE(openDescriptors(), descriptors);
        QTRY_COMPARE(threadCount(), threads);
    }

    // A connection dropped before it is started still gives its descriptor back.
    void unstartedConnectionClosesItsDescriptor()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QTRY_VERIFY(server.hasPendingConnections());
        QTcpSocket* accepted = server.nextPendingConnection();
        const qintptr fd = accepted->socketDescriptor();
        accepted->setParent(nullptr);
        // Hand the descriptor over as a listener would, without Qt closing it afterwards.
        const qintptr owned = ::dup(int(fd));
        delete accepted;
        {
            auto connection = WireConnection::create(owned, SecureTransport::parameters({deviceKey()}));
            QCOMPARE(connection->remoteHost(), std::optional<QString>("127.0.0.1"));
        }
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    }
};

QTEST_GUILESS_MAIN(tst_WireConnection)
#include "tst_WireConnection.moc"
