// What hostile peers cost the agent server: its resident memory while a paired phone pings without
// ever reading the answers, while 60 connections holding a device key each send a 16 MiB frame
// before their hello, and after a 16 MiB JSON bomb on the control channel; the round trip of an
// honest phone's pings while another phone floods a channel at wire speed, beside the same round
// trip without the flood; and the memory once the hostile peers are gone.
//
// Then the same for the services, with a real agent model (the terminal, job and Claude services,
// a home of its own in a temporary folder, secrets in memory) and an honest phone client that pings
// every 10 ms. Each attack runs for a few seconds and is stopped early when the process's resident
// memory passes 1.5 GiB; for each: the resident memory before, at its peak during the attack and
// once it is over, the honest phone's round trips during the attack beside a quiet stretch of the
// same run, and the main thread's longest stall (the honest phone shares it with the agent, so it
// sends no ping while the agent holds the thread: the stall is the time its timers waited), with
// what the attack is about:
//  - jobs-output: a Make target printing endlessly (`yes`) built by a phone that never reads (the
//    memory); a target printing one 20 MB line and one printing 300 MB without a line feed, built
//    by a phone that reads with a phone's frame limit (does it stay connected; how long the main
//    thread is held).
//  - terminal-opens: 500 shell terminals opened as fast as possible, then 1,000 session lists:
//    how many were opened or failed, and the agent's descriptors, threads and child processes.
//  - pty-input: `sleep 100000` typed into a shell terminal, then 1,024 pty frames of 1 MB to it.
//  - claude-cwd: hook events of two sessions whose working folder is 2.5 MB long: the session list
//    the subscribed honest phone receives.
//  - preset-names: 12 presets with 2 MB names saved, then the honest phone lists the presets: the
//    size of that frame and whether the phone stays connected.
//
// The agent runs in this process (with the honest phone, whose share is small); every hostile peer
// runs in a child process (this program again, started with "peer"), so the memory figures are the
// agent's.
//
//   bench_Hostile [services]     (with "services", only the services' cases)
#include "bench/support/BenchAgent.h"
#include "bench/support/HookLine.h"
#include "bench/support/PingingPhone.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/terminal/TerminalService.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KivoWire;

namespace {

QByteArray frameBytes(const ControlMessage& message) { return makeFrame(Channel::control, message)->encoded(); }

QByteArray helloBytes(const QUuid& id)
{
    return frameBytes(ControlMessage{ControlMessage::hello{Hello{protocolVersion, id, "Hostile", Hello::Role::phone}}});
}


// ---- The service attacks, peer side ----

// The peer's report goes out a line at a time (the parent prints it under its case).
using BenchRun::say;

QString mebibytesText(double bytes) { return QString::number(bytes / (1024 * 1024), 'f', 1) + " MiB"; }

// A hostile phone's connection in the peer process: says hello once the TLS handshake is done. With
// `reads`, it calls onReady once the agent's hello is in (until then the agent takes only small
// frames) and hands every service frame from the agent to onFrame, taking frames up to `maxPayload`
// as a phone does (a larger one ends the connection); without, it never reads (a one-byte read
// buffer keeps everything the agent sends in the kernel) and calls onReady right after its hello.
// `ended` says why it closed.
class HostilePhone {
public:
    HostilePhone(const QStringList& connection, bool reads, std::uint32_t maxPayload = Frame::maxPayload)
        : m_id(connection.value(1)), m_decoder(maxPayload)
    {
        const auto port = quint16(connection.value(0).toUInt());
        const QByteArray key = QByteArray::fromHex(connection.value(2).toLatin1());
        SecureTransport::parameters({PreSharedKey{uuidText(m_id), key}}).applyTo(socket);
        QObject::connect(&socket, &QSslSocket::encrypted, &socket, [this, reads] {
            if (!reads)
                socket.setReadBufferSize(1);
            socket.write(helloBytes(m_id));
            if (!reads && onReady)
                onReady();
        });
        if (reads)
            QObject::connect(&socket, &QSslSocket::readyRead, &socket, [this] { read(); });
        QObject::connect(&socket, &QSslSocket::disconnected, &socket, [this] {
            if (ended.isEmpty())
                ended = QStringLiteral("the agent closed it");
        });
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

    template <class Message>
    void send(const Message& message, Channel channel) { socket.write(makeFrame(channel, message)->encoded()); }
    void send(const Frame& frame) { socket.write(frame.encoded()); }
    QString connection() const { return ended.isEmpty() ? QStringLiteral("open") : "closed: " + ended; }

    QSslSocket socket;
    std::function<void()> onReady;
    std::function<void(const Frame&)> onFrame;
    QString ended;
    qsizetype largest = 0; // the largest payload taken

private:
    void read()
    {
        const QByteArray bytes = socket.readAll();
        if (!ended.isEmpty())
            return;
        auto frames = m_decoder.feed(bytes);
        if (!frames) {
            ended = "a frame over its limit (" + QString::fromStdString(frames.error().description()) + ")";
            socket.abort();
            return;
        }
        for (const Frame& frame : *frames) {
            largest = std::max(largest, frame.payload.size());
            if (frame.channel != Channel::control) {
                if (onFrame)
                    onFrame(frame);
            } else if (!m_greeted) {
                const auto message = decodeMessage<ControlMessage>(frame);
                m_greeted = message && std::holds_alternative<ControlMessage::hello>(message->value);
                if (m_greeted && onReady)
                    onReady();
            }
        }
    }

    QUuid m_id;
    FrameDecoder m_decoder;
    bool m_greeted = false;
};

// Hook events of two sessions whose working folder is 2.5 MB long: each starts, then gets a prompt.
int claudeCwdPeer(const QByteArray& socketPath)
{
    const QByteArray cwd = "/home/ada/src/" + QByteArray(2500 * 1000, 'd');
    int sent = 0;
    std::optional<QString> error;
    for (const char* event : {"SessionStart", "UserPromptSubmit"})
        for (const char* session : {"5b0c8e1a-0000-4000-8000-00000000000a", "5b0c8e1a-0000-4000-8000-00000000000b"}) {
            const QByteArray line = QByteArray(R"({"tmux_pane":"%1","event":{"session_id":")") + session + R"(","cwd":")" + cwd
                                    + R"(","hook_event_name":")" + event + R"(","source":"startup","prompt":"Go on."}})" + "\n";
            if (auto failed = BenchRun::sendHookLine(socketPath, line))
                error = failed;
            else
                ++sent;
        }
    say(QStringLiteral("hook events sent: %1 of 4 (a cwd of %2 MB each)%3")
               .arg(sent).arg(double(cwd.size()) / 1e6, 0, 'f', 1).arg(error ? ", last error: " + *error : QString()));
    return 0;
}

// The attacks on the services. Arguments: the scenario, the agent's port, this phone's id and key,
// the attack's length in milliseconds, then the scenario's own.
int runServicePeer(const QStringList& arguments)
{
    const QString scenario = arguments.value(0);
    if (scenario == "claude-cwd")
        return claudeCwdPeer(QFile::encodeName(arguments.value(1)));
    const QStringList connection = arguments.mid(1, 3);
    const int milliseconds = arguments.value(4).toInt();
    const QStringList extra = arguments.mid(5);
    std::function<void()> finish;
    const auto finishOnce = [&finish] {
        if (finish) {
            auto last = std::move(finish);
            finish = nullptr;
            last();
            QCoreApplication::exit(0);
        }
    };
    std::unique_ptr<HostilePhone> phone;
    QElapsedTimer clock;
    clock.start();

    if (scenario.startsWith("job-")) {
        // A Make target built through a preset: "job-spew" never reads, the others read as a phone.
        const BuildPreset preset{QUuid(extra.value(0)), "Hostile " + extra.value(2).toStdString(), extra.value(1).toStdString(),
                                 extra.value(2).toStdString(), "platform=Linux"};
        phone = std::make_unique<HostilePhone>(connection, scenario != "job-spew");
        phone->onReady = [&phone, preset] {
            phone->send(JobMessage{JobMessage::savePreset{preset}}, Channel::jobs);
            phone->send(JobMessage{JobMessage::run{preset.id, JobAction::build}}, Channel::jobs);
        };
        auto lines = std::make_shared<std::pair<std::size_t, std::size_t>>(); // output lines, the longest
        auto outcome = std::make_shared<QString>();
        phone->onFrame = [lines, outcome, &clock](const Frame& frame) {
            if (frame.channel != Channel::jobs)
                return;
            const auto message = decodeMessage<JobMessage>(frame);
            if (!message)
                *outcome = "an undecodable jobs message: " + QString::fromStdString(message.error().description());
            else if (const auto* output = std::get_if<JobMessage::output>(&message->value))
                for (const std::string& line : output->_0) {
                    ++lines->first;
                    lines->second = std::max(lines->second, line.size());
                }
            else if (const auto* finished = std::get_if<JobMessage::finished>(&message->value))
                *outcome = QStringLiteral("finished after %1 s (%2)").arg(double(clock.elapsed()) / 1000, 0, 'f', 1)
                               .arg(finished->success ? "success" : "failure");
            else if (const auto* failed = std::get_if<JobMessage::failed>(&message->value))
                *outcome = "failed: " + QString::fromStdString(failed->_0);
        };
        finish = [&phone, lines, outcome, scenario] {
            if (scenario == "job-spew")
                return say("hostile phone: connection " + phone->connection());
            say(QStringLiteral("hostile phone: %1 output lines, the longest %2, the largest frame %3; job %4; connection %5")
                       .arg(lines->first).arg(mebibytesText(double(lines->second)), mebibytesText(double(phone->largest)),
                            outcome->isEmpty() ? QStringLiteral("still running") : *outcome, phone->connection()));
        };
    } else if (scenario == "terminal-opens") {
        constexpr int opens = 500, lists = 1000;
        phone = std::make_unique<HostilePhone>(connection, true);
        phone->onReady = [&phone] {
            QByteArray burst;
            for (int id = 1; id <= opens; ++id)
                burst += makeFrame(Channel::terminal, TerminalMessage{TerminalMessage::open{std::uint16_t(id), TerminalTarget{TerminalTarget::shell{}}, 80, 24}})
                             ->encoded();
            for (int i = 0; i < lists; ++i)
                burst += makeFrame(Channel::terminal, TerminalMessage{TerminalMessage::listSessions{}})->encoded();
            phone->socket.write(burst);
        };
        struct Counts { int opened = 0, failed = 0, sessions = 0, exited = 0; QString firstFailure; qint64 lastAnswer = 0; };
        auto counts = std::make_shared<Counts>();
        phone->onFrame = [counts, &clock](const Frame& frame) {
            if (frame.channel != Channel::terminal)
                return;
            const auto message = decodeMessage<TerminalMessage>(frame);
            if (!message)
                return;
            counts->lastAnswer = clock.elapsed();
            if (std::holds_alternative<TerminalMessage::opened>(message->value))
                ++counts->opened;
            else if (const auto* failed = std::get_if<TerminalMessage::failed>(&message->value)) {
                if (counts->failed++ == 0)
                    counts->firstFailure = QString::fromStdString(failed->message);
            } else if (std::holds_alternative<TerminalMessage::sessions>(message->value))
                ++counts->sessions;
            else if (std::holds_alternative<TerminalMessage::exited>(message->value))
                ++counts->exited;
        };
        finish = [&phone, counts] {
            say(QStringLiteral("hostile phone: %1 of %2 opens answered opened, %3 failed%4; %5 exited; %6 of %7 session lists "
                                  "answered; the last answer after %8 s; connection %9")
                       .arg(counts->opened).arg(opens).arg(counts->failed)
                       .arg(counts->failed ? " (the first: \"" + counts->firstFailure + "\")" : QString())
                       .arg(counts->exited).arg(counts->sessions).arg(lists).arg(double(counts->lastAnswer) / 1000, 0, 'f', 1)
                       .arg(phone->connection()));
        };
    } else if (scenario == "pty-input") {
        constexpr int frames = 1024;
        constexpr qint64 frameBytes = 1024 * 1024;
        phone = std::make_unique<HostilePhone>(connection, true);
        phone->onReady = [&phone] {
            phone->send(TerminalMessage{TerminalMessage::open{1, TerminalTarget{TerminalTarget::shell{}}, 80, 24}}, Channel::terminal);
        };
        struct Progress { int queued = 0; qint64 startedAt = -1, allQueuedAt = -1; QString answer; };
        auto progress = std::make_shared<Progress>();
        auto* pump = new QTimer(&phone->socket);
        const QByteArray chunk(frameBytes, 'y');
        QObject::connect(pump, &QTimer::timeout, &phone->socket, [&phone, progress, chunk, &clock] {
            while (progress->queued < frames && phone->socket.bytesToWrite() < 4 * frameBytes) {
                phone->send(PtyFrame::encode(1, chunk));
                ++progress->queued;
            }
            if (progress->queued == frames && progress->allQueuedAt < 0)
                progress->allQueuedAt = clock.elapsed();
        });
        phone->onFrame = [&phone, progress, pump, &clock](const Frame& frame) {
            if (frame.channel != Channel::terminal)
                return;
            const auto message = decodeMessage<TerminalMessage>(frame);
            if (!message || !progress->answer.isEmpty())
                return;
            if (std::holds_alternative<TerminalMessage::opened>(message->value)) {
                progress->answer = QStringLiteral("opened");
                phone->send(PtyFrame::encode(1, "sleep 100000\r"));
                // Then the flood, once the shell has had a moment to start sleep.
                QTimer::singleShot(500, pump, [pump, progress, &clock] {
                    progress->startedAt = clock.elapsed();
                    pump->start(1);
                });
            } else if (const auto* failed = std::get_if<TerminalMessage::failed>(&message->value)) {
                progress->answer = "failed: " + QString::fromStdString(failed->message);
            }
        };
        finish = [&phone, progress, &clock] {
            const qint64 unsent = phone->socket.bytesToWrite();
            const double pumping = double((progress->allQueuedAt >= 0 ? progress->allQueuedAt : clock.elapsed()) - progress->startedAt) / 1000;
            say(QStringLiteral("hostile phone: terminal %1; %2 of %3 frames of 1 MiB handed to TLS in %4 s, %5 of them not yet "
                                  "taken by the agent; connection %6")
                       .arg(progress->answer.isEmpty() ? QStringLiteral("not answered") : progress->answer)
                       .arg(progress->queued).arg(frames).arg(progress->startedAt < 0 ? 0.0 : pumping, 0, 'f', 1)
                       .arg(mebibytesText(double(unsent)), phone->connection()));
        };
    } else if (scenario == "preset-names") {
        constexpr int presets = 12;
        constexpr qsizetype nameBytes = 2 * 1000 * 1000;
        const std::string folder = extra.value(0).toStdString();
        // This phone takes any frame: it is here to save, not to be turned away.
        phone = std::make_unique<HostilePhone>(connection, true, 1024u * 1024 * 1024);
        phone->onReady = [&phone, folder] {
            for (int i = 0; i < presets; ++i) {
                const BuildPreset preset{QUuid::createUuid(), std::string(std::size_t(nameBytes), char('a' + i)), folder, "all", "platform=Linux"};
                phone->send(JobMessage{JobMessage::savePreset{preset}}, Channel::jobs);
            }
        };
        auto answers = std::make_shared<int>(0);
        phone->onFrame = [answers, &finishOnce](const Frame& frame) {
            if (frame.channel == Channel::jobs && ++*answers == presets)
                QTimer::singleShot(0, finishOnce);
        };
        finish = [&phone, answers, &clock] {
            say(QStringLiteral("hostile phone: %1 of %2 saves of a preset with a %3 MB name answered in %4 s, the largest answer %5; connection %6")
                       .arg(*answers).arg(presets).arg(double(nameBytes) / 1e6, 0, 'f', 1)
                       .arg(double(clock.elapsed()) / 1000, 0, 'f', 1).arg(mebibytesText(double(phone->largest)), phone->connection()));
        };
    } else {
        say("unknown scenario " + scenario);
        return 2;
    }
    QTimer::singleShot(milliseconds, finishOnce);
    return QCoreApplication::exec();
}

const QStringList serviceScenarios{"job-spew", "job-longline", "job-noline", "terminal-opens", "pty-input", "preset-names", "claude-cwd"};

// The peer side, in a child process: one scenario until it is killed.
int runPeer(const QStringList& arguments)
{
    const QString scenario = arguments.value(0);
    if (serviceScenarios.contains(scenario))
        return runServicePeer(arguments);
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

using BenchRun::runFor;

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


// ---- The service attacks, agent side ----

// An attack is stopped early once this process holds this much.
constexpr double memoryLimitMiB = 1536;

// The entries of a folder of /proc ("/proc/self/fd", "/proc/self/task"), not counting . and ..
int procEntries(const char* folder)
{
    DIR* dir = ::opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// The processes whose parent is this one.
int childProcesses()
{
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    int count = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QLatin1String(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may hold anything, the fields after it do not.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        count += fields.value(1) == self;
    }
    ::closedir(dir);
    return count;
}

// The peak of resident memory (VmHWM) from now on.
void resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

double statusMiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// Watches this process from a thread of its own (the main thread may be the one that is stuck): the
// peak of its resident memory, and of its descriptors, threads and child processes when asked; it
// kills the attacking process once the memory passes the limit.
class Watch {
public:
    struct Peaks {
        double residentMiB = 0;
        int descriptors = 0, threads = 0, children = 0;
    };

    Watch() : m_thread([this] { run(); }) {}
    ~Watch()
    {
        m_stop = true;
        m_thread.join();
    }
    // Starts the peaks again, counting the process's descriptors, threads and children every
    // 100 ms when `counting`.
    void restart(bool counting)
    {
        m_counting = counting;
        m_residentMiB = 0;
        m_descriptors = m_threads = m_children = 0;
    }
    // Kills `pid` (0: nobody) should the limit be passed from now on.
    void arm(pid_t pid)
    {
        m_tripped = false;
        m_pid = pid;
    }
    bool tripped() const { return m_tripped; }
    Peaks peaks() const { return {m_residentMiB, m_descriptors, m_threads, m_children}; }

private:
    static void raise(std::atomic<int>& peak, int value)
    {
        for (int seen = peak; value > seen && !peak.compare_exchange_weak(seen, value);) {
        }
    }

    void run()
    {
        for (int turn = 0; !m_stop; ++turn) {
            const double resident = statusMiB("VmRSS");
            if (resident > m_residentMiB)
                m_residentMiB = resident;
            const pid_t pid = m_pid;
            if (pid > 0 && resident > memoryLimitMiB) {
                ::kill(pid, SIGKILL);
                m_pid = 0;
                m_tripped = true;
            }
            if (m_counting && turn % 20 == 0) {
                raise(m_descriptors, procEntries("/proc/self/fd"));
                raise(m_threads, procEntries("/proc/self/task"));
                raise(m_children, childProcesses());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::atomic<pid_t> m_pid{0};
    std::atomic<bool> m_tripped{false}, m_counting{false}, m_stop{false};
    std::atomic<double> m_residentMiB{0};
    std::atomic<int> m_descriptors{0}, m_threads{0}, m_children{0};
    std::thread m_thread; // last: it starts with the object
};

// The honest phone: a phone client of the agent that pings it every 10 ms while asked to, and
// notes the frames it receives by channel.
struct HonestPhone : BenchRun::PingingPhone {
    struct Seen {
        int frames = 0;
        int decoded = 0; // taken as a message of the channel
        qsizetype largest = 0;
    };
    std::map<Channel, Seen> seen;

    explicit HonestPhone(const PairedDevice& device) : PingingPhone(device)
    {
        client.onFrame = [this](const Frame& frame) {
            Seen& channel = seen[frame.channel];
            ++channel.frames;
            channel.largest = std::max(channel.largest, frame.payload.size());
            if (frame.channel == Channel::jobs)
                channel.decoded += decodeMessage<JobMessage>(frame).has_value();
            else if (frame.channel == Channel::claude)
                channel.decoded += decodeMessage<ClaudeMessage>(frame).has_value();
        };
    }

    void startPinging()
    {
        seen.clear();
        PingingPhone::startPinging();
    }
};

double percentileOf(const std::vector<double>& sorted, double fraction)
{
    return sorted[std::min(sorted.size() - 1, std::size_t(fraction * double(sorted.size())))];
}

QString mebibytesOf(qint64 bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + " MiB"; }

// What one case measured.
struct Outcome {
    double before = 0, peak = 0, after = 0; // resident memory, MiB: the peak from the attack's start to "after"
    std::vector<double> pings;              // round trips, ms, sorted
    std::size_t sent = 0, notSent = 0;
    double longestGap = 0, seconds = 0; // the main thread's longest stall (ms) and the attack's length (s)
    int drops = 0;
    bool stoppedAtLimit = false;
    QStringList peerReport;
    Watch::Peaks peaks;
};

QString tableHeader()
{
    return QString::asprintf("%-34s %5s %8s %7s %7s %8s %8s %8s %11s %8s  %s", "case", "s", "before", "peak", "after", "p50", "p99", "max",
                             "answered", "stall", "honest phone");
}

QString tableRow(const QString& name, const Outcome& outcome)
{
    const auto& p = outcome.pings;
    const QString pings = p.empty() ? QString::asprintf("%8s %8s %8s", "-", "-", "-")
                                    : QString::asprintf("%8.2f %8.2f %8.1f", percentileOf(p, 0.5), percentileOf(p, 0.99), p.back());
    QString phone = outcome.drops ? QStringLiteral("disconnected %1x").arg(outcome.drops) : QStringLiteral("stayed connected");
    if (outcome.notSent)
        phone += QStringLiteral(", %1 pings not sent (not connected)").arg(outcome.notSent);
    return QString::asprintf("%-34s %5.1f %8.1f %7.1f %7.1f %s %5zu/%-5zu %8.0f  %s", qPrintable(name), outcome.seconds, outcome.before,
                             outcome.peak, outcome.after, qPrintable(pings), p.size(), outcome.sent, outcome.longestGap, qPrintable(phone));
}

// The agent with its services in a home of its own, the honest phone connected to it, and the
// hostile phone's key.
class ServiceBench {
public:
    ServiceBench(const PairedDevice& honestDevice, const PairedDevice& hostileDevice)
        : m_hostile(hostileDevice), honest(honestDevice)
    {
        if (!m_home.isValid())
            BenchRun::fail(QStringLiteral("no temporary home"));
        terminals = std::make_shared<MacKivo::TerminalService>();
        jobs = std::make_shared<MacKivo::JobService>();
        claudeSocket = m_home.path() + "/data/MacKivo/claude.sock";
        claude = std::make_shared<MacKivo::ClaudeService>(MacKivo::ClaudeService::Options{.socketPath = claudeSocket});
        model = BenchRun::startAgent({honestDevice, hostileDevice}, {terminals, jobs, claude});
        BenchRun::connectPhone(honest.client, *model, honestDevice);

        // The Make project the job attacks build: one target each.
        makeProject = m_home.filePath("hostile-make");
        QDir().mkpath(makeProject);
        QFile makefile(makeProject + "/Makefile");
        if (!makefile.open(QIODevice::WriteOnly)
            || makefile.write("spew:\n\t@yes 'cc -c src/module.c -o build/module.o: still building, never done'\n"
                              "longline:\n\t@head -c 20000000 /dev/zero | tr '\\0' x; echo\n"
                              "noline:\n\t@head -c 300000000 /dev/zero | tr '\\0' x\n") < 0)
            BenchRun::fail(QStringLiteral("could not write the Makefile"));
    }
    ~ServiceBench()
    {
        honest.client.disconnect();
        QCoro::waitFor(model->stop());
    }

    // The arguments of a hostile phone's scenario: its connection, then the attack's length.
    QStringList peerArguments(const QString& scenario, int milliseconds) const
    {
        return {scenario, QString::number(*model->server().listeningPort()), uuidString(m_hostile.id),
                QString::fromLatin1(m_hostile.key.toHex()), QString::number(milliseconds)};
    }

    // Runs one attack: the peer with `arguments` until it ends by itself (a little after
    // `milliseconds`) or the agent passes the memory limit; then `finish` ends what the attack left
    // running. The honest phone pings all along. With `counting`, the peaks of the agent's
    // descriptors, threads and child processes during the attack are in `peaks`.
    Outcome attack(const QStringList& arguments, int milliseconds, const std::function<void()>& finish = {}, bool counting = false)
    {
        Outcome outcome;
        waitForHonestPhone();
        ::malloc_trim(0); // what earlier cases left free goes back, so that it does not hide growth
        runFor(200);
        outcome.before = statusMiB("VmRSS");
        resetPeak();
        m_watch.restart(counting);
        honest.startPinging();
        QElapsedTimer window;
        window.start();
        if (!arguments.isEmpty()) {
            QProcess peer;
            peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            peer.start(QCoreApplication::applicationFilePath(), QStringList{"peer"} + arguments);
            peer.waitForStarted();
            m_watch.arm(pid_t(peer.processId()));
            QElapsedTimer clock;
            clock.start();
            while (peer.state() != QProcess::NotRunning && clock.elapsed() < milliseconds + 5000)
                runFor(20);
            outcome.stoppedAtLimit = m_watch.tripped();
            m_watch.arm(0);
            if (peer.state() != QProcess::NotRunning) {
                peer.kill();
                peer.waitForFinished();
            }
            for (const QByteArray& line : peer.readAllStandardOutput().split('\n'))
                if (!line.isEmpty())
                    outcome.peerReport << QString::fromUtf8(line);
        } else {
            runFor(milliseconds);
        }
        if (finish)
            finish();
        outcome.seconds = double(window.elapsed()) / 1000;
        honest.stopPinging();
        outcome.longestGap = honest.longestGap;
        runFor(700);
        outcome.after = statusMiB("VmRSS");
        outcome.peaks = m_watch.peaks();
        m_watch.restart(false);
        outcome.peak = std::max({statusMiB("VmHWM"), outcome.after, outcome.peaks.residentMiB});
        outcome.pings = honest.times;
        std::ranges::sort(outcome.pings);
        outcome.sent = honest.sent;
        outcome.notSent = honest.notSent;
        outcome.drops = honest.drops;
        return outcome;
    }

    // Waits for the honest phone to be connected (it comes back by itself after a drop).
    void waitForHonestPhone()
    {
        QElapsedTimer clock;
        clock.start();
        while (!honest.connected && clock.elapsed() < 20000)
            runFor(20);
    }

    // Ends the running build through the honest phone, as the user would; false when it keeps running.
    bool cancelBuild()
    {
        QElapsedTimer clock;
        clock.start();
        while (jobs->isRunning() && clock.elapsed() < 15000) {
            waitForHonestPhone();
            honest.client.send(JobMessage{JobMessage::cancel{}}, Channel::jobs);
            for (int i = 0; i < 50 && jobs->isRunning(); ++i)
                runFor(20);
        }
        return !jobs->isRunning();
    }

private:
    TestHome m_home; // HOME and the XDG folders point into it
    PairedDevice m_hostile;
    Watch m_watch;

public:
    HonestPhone honest;
    std::shared_ptr<MacKivo::TerminalService> terminals;
    std::shared_ptr<MacKivo::JobService> jobs;
    std::shared_ptr<MacKivo::ClaudeService> claude;
    std::unique_ptr<MacKivo::AgentModel> model;
    QString claudeSocket;
    QString makeProject;
};

// Prints a case's row, then its own figures, indented.
void sayCase(const QString& name, const Outcome& outcome, const QStringList& figures = {})
{
    say(tableRow(name, outcome));
    if (outcome.stoppedAtLimit)
        say(QStringLiteral("    stopped early: the agent passed %1 MiB").arg(memoryLimitMiB, 0, 'f', 0));
    for (const QString& line : outcome.peerReport + figures)
        say("    " + line);
}

// Every service attack, in one table.
void runServiceAttacks(const PairedDevice& honestDevice, const PairedDevice& hostileDevice)
{
    ServiceBench bench(honestDevice, hostileDevice);
    say(QString());
    say(QStringLiteral("Services under hostile phones (an attack stops early past %1 MiB; the honest phone pings every 10 ms)")
                .arg(memoryLimitMiB, 0, 'f', 0));
    say(QStringLiteral("(s: the attack's length until what it left running was ended; before, peak, after: the agent's resident memory "
                           "in MiB; p50, p99, max: the honest phone's ping round trips in ms, answered of sent; stall: the longest time "
                           "the main thread was kept from its timers, ms)"));
    say(tableHeader());
    sayCase(QStringLiteral("quiet (no attack)"), bench.attack({}, 3000));

    // jobs-output
    for (const auto& [scenario, target, name] :
         {std::tuple{"job-spew", "spew", "jobs-output: yes, never read"}, std::tuple{"job-longline", "longline", "jobs-output: a 20 MB line"},
          std::tuple{"job-noline", "noline", "jobs-output: 300 MB, no line feed"}}) {
        const QUuid preset = QUuid::createUuid();
        bool stopped = true;
        const std::function<void()> finish = [&] { stopped = bench.cancelBuild(); };
        const Outcome outcome = bench.attack(bench.peerArguments(scenario, 3000) + QStringList{uuidString(preset), bench.makeProject, target},
                                             3000, finish);
        sayCase(name, outcome, stopped ? QStringList{} : QStringList{"the build could not be cancelled within 15 s"});
    }

    // terminal-opens
    {
        const int fdsBefore = procEntries("/proc/self/fd"), threadsBefore = procEntries("/proc/self/task"), childrenBefore = childProcesses();
        double hangUp = 0;
        const std::function<void()> finish = [&] {
            // The hostile phone is gone: its terminals are hung up, the tools it started end.
            QElapsedTimer clock;
            clock.start();
            while (childProcesses() > childrenBefore && clock.elapsed() < 15000)
                runFor(100);
            hangUp = double(clock.elapsed()) / 1000;
        };
        const Outcome outcome = bench.attack(bench.peerArguments("terminal-opens", 5000), 5000, finish, true);
        const int childrenLeft = childProcesses();
        sayCase(QStringLiteral("terminal-opens: 500 opens"), outcome,
                {QStringLiteral("agent process: descriptors %1 -> peak %2 -> %3 after; threads %4 -> %5 -> %6; child processes %7 -> %8 -> %9 after")
                     .arg(fdsBefore).arg(outcome.peaks.descriptors).arg(procEntries("/proc/self/fd")).arg(threadsBefore)
                     .arg(outcome.peaks.threads).arg(procEntries("/proc/self/task")).arg(childrenBefore).arg(outcome.peaks.children)
                     .arg(childrenLeft),
                 childrenLeft > childrenBefore
                     ? QStringLiteral("%1 child processes still there %2 s after the hostile phone left").arg(childrenLeft - childrenBefore).arg(hangUp, 0, 'f', 1)
                     : QStringLiteral("the child processes were gone %1 s after the hostile phone left").arg(hangUp, 0, 'f', 1)});
    }

    // pty-input
    {
        const int childrenBefore = childProcesses();
        const std::function<void()> finish = [&] {
            QElapsedTimer clock;
            clock.start();
            while (childProcesses() > childrenBefore && clock.elapsed() < 10000)
                runFor(100);
        };
        sayCase(QStringLiteral("pty-input: 1,024 x 1 MiB"), bench.attack(bench.peerArguments("pty-input", 4000), 4000, finish));
    }

    // claude-cwd
    {
        bench.waitForHonestPhone();
        bench.honest.client.send(ClaudeMessage{ClaudeMessage::subscribe{}}, Channel::claude);
        QElapsedTimer clock;
        clock.start();
        while (!bench.honest.seen.contains(Channel::claude) && clock.elapsed() < 5000)
            runFor(20);
        const std::function<void()> finish = [] { runFor(1500); }; // the lists on their way
        const Outcome outcome = bench.attack({"claude-cwd", bench.claudeSocket}, 3000, finish);
        const HonestPhone::Seen seen = bench.honest.seen[Channel::claude];
        QStringList figures{QStringLiteral("honest phone: %1 session lists received, the largest %2, %3 of them decoded (the channel takes %4); "
                                           "the agent holds %5 sessions")
                                .arg(seen.frames).arg(mebibytesOf(seen.largest)).arg(seen.decoded)
                                .arg(mebibytesOf(*maxJsonPayload(Channel::claude))).arg(bench.claude->sessions().size())};
        sayCase(QStringLiteral("claude-cwd: 2.5 MB cwd x 2"), outcome, figures);
    }

    // preset-names (last: the presets it leaves are too large to list)
    {
        std::optional<qint64> listed;
        const std::function<void()> finish = [&] {
            bench.waitForHonestPhone();
            const int drops = bench.honest.drops;
            bench.honest.client.send(JobMessage{JobMessage::listPresets{}}, Channel::jobs);
            QElapsedTimer clock;
            clock.start();
            while (!bench.honest.seen.contains(Channel::jobs) && bench.honest.drops == drops && clock.elapsed() < 10000)
                runFor(20);
            if (auto frame = makeFrame(Channel::jobs, JobMessage{JobMessage::presets{bench.jobs->presets()}}))
                listed = frame->payload.size();
        };
        const Outcome outcome = bench.attack(bench.peerArguments("preset-names", 10000) + QStringList{bench.makeProject}, 10000, finish);
        const HonestPhone::Seen seen = bench.honest.seen[Channel::jobs];
        QStringList figures{
            QStringLiteral("the presets frame: %1 (%2 presets; a phone takes frames up to %3)")
                .arg(listed ? mebibytesOf(*listed) : QStringLiteral("?")).arg(bench.jobs->presets().size()).arg(mebibytesOf(Frame::maxPayload)),
            seen.frames ? QStringLiteral("honest phone: received it (%1, %2 decoded)").arg(mebibytesOf(seen.largest)).arg(seen.decoded)
                        : QStringLiteral("honest phone: did not receive it; %1")
                              .arg(outcome.drops ? QStringLiteral("disconnected") : QStringLiteral("no answer within 10 s"))};
        sayCase(QStringLiteral("preset-names: 12 x 2 MB names"), outcome, figures);
    }
}

} // namespace

namespace {

// The bare wire server under hostile peers.
void runServerAttacks(const PairedDevice& hostile, const PairedDevice& honest)
{
    AgentServer server(QUuid::createUuid(), "Bench Agent", 0, {hostile, honest});
    if (!QCoro::waitFor(server.start()))
        qFatal("the agent server did not start");
    const std::uint16_t port = *server.listeningPort();
    const QStringList key{QString::number(port), uuidString(hostile.id), QString::fromLatin1(hostile.key.toHex())};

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
    if (arguments.value(0) != "services")
        runServerAttacks(hostile, honest);

    try {
        runServiceAttacks(honest, hostile);
    } catch (const BenchRun::Failure& failure) {
        std::fprintf(stderr, "bench_Hostile: %s\n", failure.what());
        return 1;
    }
    return 0;
}
