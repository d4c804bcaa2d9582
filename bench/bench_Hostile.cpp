// What hostile peers cost the agent server: its resident memory while a paired phone pings without
// ever reading the answers, while 60 connections holding a device key each send a 16 MiB frame
// before their hello, and after a 16 MiB JSON bomb on the control channel; the round trip of an
// honest phone's pings while another phone floods a channel at wire speed, beside the same round
// trip without the flood; and the memory once the hostile peers are gone.
//
// The server runs in this process; every hostile peer runs in a child process (this program again,
// started with "peer"), so the memory figures are the server's alone.
//
//   bench_Hostile
#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace KivoWire;

namespace {

QByteArray frameBytes(const ControlMessage& message) { return makeFrame(Channel::control, message)->encoded(); }

QByteArray helloBytes(const QUuid& id)
{
    return frameBytes(ControlMessage{ControlMessage::hello{Hello{protocolVersion, id, "Hostile", Hello::Role::phone}}});
}

// The peer side, in a child process: one scenario until it is killed.
int runPeer(const QStringList& arguments)
{
    const QString scenario = arguments.value(0);
    const auto port = quint16(arguments.value(1).toUInt());
    const QUuid id(arguments.value(2));
    const QByteArray key = QByteArray::fromHex(arguments.value(3).toLatin1());
    const int connections = scenario == "bigframes" ? 60 : 1;
    std::vector<std::unique_ptr<QSslSocket>> sockets;
    for (int i = 0; i < connections; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        SecureTransport::parameters({PreSharedKey{uuidText(id), key}}).applyTo(*socket);
        QSslSocket* s = socket.get();
        QObject::connect(s, &QSslSocket::encrypted, s, [s, scenario, id] {
            if (scenario == "pinger") {
                // Never reads: a one-byte read buffer keeps everything the agent sends in the kernel.
                s->setReadBufferSize(1);
                s->write(helloBytes(id));
                auto* timer = new QTimer(s);
                QObject::connect(timer, &QTimer::timeout, s, [s] {
                    if (s->bytesToWrite() > 4 * 1024 * 1024)
                        return;
                    QByteArray burst;
                    static std::uint64_t next = 1;
                    for (int i = 0; i < 10000; ++i)
                        burst += frameBytes(ControlMessage{ControlMessage::ping{next++}});
                    s->write(burst);
                });
                timer->start(1);
            } else if (scenario == "bigframes") {
                s->write(Frame{Channel::control, QByteArray(16 * 1024 * 1024, '[')}.encoded());
            } else if (scenario == "bomb") {
                s->write(helloBytes(id));
                s->write(Frame{Channel::control, QByteArray(16 * 1024 * 1024, '[')}.encoded());
                QByteArray objects = "[";
                for (int i = 0; i < 8 * 1024 * 1024 / 3; ++i)
                    objects += "{},";
                objects.back() = ']';
                s->write(Frame{Channel::control, objects}.encoded());
            } else if (scenario == "flooder") {
                s->write(helloBytes(id));
                QObject::connect(s, &QSslSocket::readyRead, s, [s] { s->readAll(); });
                auto* timer = new QTimer(s);
                const QByteArray chunk = [] {
                    QByteArray bytes;
                    for (int i = 0; i < 1000; ++i)
                        bytes += Frame{Channel::terminal, R"({"listSessions":{}})"}.encoded();
                    return bytes;
                }();
                QObject::connect(timer, &QTimer::timeout, s, [s, chunk] {
                    while (s->bytesToWrite() < 1024 * 1024)
                        s->write(chunk);
                });
                timer->start(0);
            }
        });
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        sockets.push_back(std::move(socket));
    }
    return QCoreApplication::exec();
}

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

void runFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Peer {
    std::unique_ptr<QProcess> process;
    explicit Peer(const QStringList& arguments)
    {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(), QStringList{"peer"} + arguments);
        process->waitForStarted();
    }
    ~Peer()
    {
        process->kill();
        process->waitForFinished();
    }
};

// Round trips of pings from an honest phone, one every 10 ms for `milliseconds`.
std::vector<double> roundTrips(std::uint16_t port, const PairedDevice& phone, int milliseconds, std::size_t& sentCount)
{
    auto wire = WireConnection::create(QStringLiteral("127.0.0.1"), port, PreSharedKey{uuidText(phone.id), phone.key});
    std::map<std::uint64_t, QElapsedTimer> sent;
    std::vector<double> times;
    bool greeted = false;
    QObject::connect(wire.get(), &WireConnection::ready, wire.get(), [&] {
        wire->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, phone.id, phone.name, Hello::Role::phone}}});
    });
    QObject::connect(wire.get(), &WireConnection::frame, wire.get(), [&](const Frame& frame) {
        const auto message = decodeMessage<ControlMessage>(frame);
        if (!message)
            return;
        if (std::holds_alternative<ControlMessage::hello>(message->value))
            greeted = true;
        if (const auto* pong = std::get_if<ControlMessage::pong>(&message->value)) {
            if (auto found = sent.find(pong->id); found != sent.end())
                times.push_back(double(found->second.nsecsElapsed()) / 1e6);
        }
    });
    wire->start();
    QElapsedTimer clock;
    clock.start();
    while (!greeted && clock.elapsed() < 10000)
        runFor(10);
    clock.restart();
    std::uint64_t next = 1;
    while (clock.elapsed() < milliseconds) {
        sent[next].start();
        wire->send(ControlMessage{ControlMessage::ping{next++}});
        runFor(10);
    }
    runFor(2000); // late answers
    sentCount = sent.size();
    wire->close();
    std::ranges::sort(times);
    return times;
}

QString describe(const std::vector<double>& times, std::size_t sent)
{
    if (times.empty())
        return QStringLiteral("no answer (%1 sent)").arg(sent);
    const auto at = [&](double q) { return times[std::min(times.size() - 1, std::size_t(q * double(times.size())))]; };
    return QStringLiteral("median %1 ms, p99 %2 ms, max %3 ms (%4 of %5 answered)")
        .arg(at(0.5), 0, 'f', 2).arg(at(0.99), 0, 'f', 2).arg(times.back(), 0, 'f', 2).arg(times.size()).arg(sent);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == "peer")
        return runPeer(arguments.mid(1));

    const PairedDevice hostile{QUuid::createUuid(), "Hostile", SecureTransport::makeKey(), Date::now()};
    const PairedDevice honest{QUuid::createUuid(), "Honest", SecureTransport::makeKey(), Date::now()};
    AgentServer server(QUuid::createUuid(), "Bench Agent", 0, {hostile, honest});
    if (!QCoro::waitFor(server.start()))
        qFatal("the agent server did not start");
    const std::uint16_t port = *server.listeningPort();
    const QStringList key{QString::number(port), uuidString(hostile.id), QString::fromLatin1(hostile.key.toHex())};
    const auto say = [](const QString& line) { std::printf("%s\n", qPrintable(line)); std::fflush(stdout); };

    runFor(500);
    const double idle = residentMiB();
    say(QStringLiteral("server VmRSS idle: %1 MiB").arg(idle, 0, 'f', 1));

    {
        Peer pinger(QStringList{"pinger"} + key);
        for (int seconds = 10; seconds <= 30; seconds += 10) {
            runFor(10000);
            say(QStringLiteral("server VmRSS after %1 s of pings from a phone that never reads: %2 MiB")
                    .arg(seconds).arg(residentMiB(), 0, 'f', 1));
        }
    }
    runFor(2000);
    {
        Peer big(QStringList{"bigframes"} + key);
        runFor(8000);
        say(QStringLiteral("server VmRSS with 60 connections sending a 16 MiB frame before hello: %1 MiB").arg(residentMiB(), 0, 'f', 1));
    }
    runFor(2000);
    {
        Peer bomb(QStringList{"bomb"} + key);
        runFor(8000);
        say(QStringLiteral("server VmRSS after a 16 MiB JSON bomb and an 8 MiB [{},{},...] on the control channel: %1 MiB")
                .arg(residentMiB(), 0, 'f', 1));
    }
    runFor(2000);

    std::size_t sent = 0;
    const auto quiet = roundTrips(port, honest, 5000, sent);
    say("ping round trip, no flood: " + describe(quiet, sent));
    {
        Peer flooder(QStringList{"flooder"} + key);
        runFor(2000);
        const auto flooded = roundTrips(port, honest, 5000, sent);
        say("ping round trip while another phone floods a channel: " + describe(flooded, sent));
    }
    runFor(3000);
    say(QStringLiteral("server VmRSS once the hostile peers are gone: %1 MiB (idle was %2 MiB)")
            .arg(residentMiB(), 0, 'f', 1).arg(idle, 0, 'f', 1));
    return 0;
}
