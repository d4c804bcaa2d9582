#include "SharedConnection.h"

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace KivoPhone {

using KivoWire::Channel;
using KivoWire::Frame;
using KivoWire::PairedAgent;
using KivoWire::PhoneClient;
using Clock = std::chrono::steady_clock;

namespace {

// What a holder and the commands it serves tell each other on the socket's control channel; every
// other channel carries the agent's frames as they are.
struct SharedMessage {
    // holder to command
    struct attached { std::uint16_t number; KIVO_CASE(attached, number) };
    struct connected { KIVO_CASE(connected) };
    struct ended { std::optional<std::string> error; bool replaced; KIVO_CASE(ended, error, replaced) };
    struct refused { std::string reason; KIVO_CASE(refused, reason) };
    struct pong { std::uint64_t id; KIVO_CASE(pong, id) };
    struct log { std::string line; KIVO_CASE(log, line) };
    // command to holder
    struct ping { std::uint64_t id; KIVO_CASE(ping, id) };
    KIVO_CASES(SharedMessage, attached, connected, ended, refused, pong, log, ping)
};

void write(QLocalSocket* socket, const Frame& frame) { socket->write(frame.encoded()); }

void write(QLocalSocket* socket, const SharedMessage& message)
{
    if (auto frame = KivoWire::makeFrame(Channel::control, message))
        write(socket, *frame);
}

std::string systemError(const QString& what)
{
    return what.toStdString() + ": " + std::strerror(errno);
}

// The other end of a Unix socket.
std::optional<ucred> peerOf(QLocalSocket* socket)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::nullopt;
    return peer;
}

// The terminal a frame from the agent belongs to, when it names one.
std::optional<std::uint16_t> terminalOf(const Frame& frame)
{
    if (frame.channel == Channel::pty) {
        if (const auto payload = KivoWire::PtyFrame::decode(frame))
            return payload->id;
        return std::nullopt;
    }
    if (frame.channel != Channel::terminal)
        return std::nullopt;
    const auto message = KivoWire::decodeMessage<KivoWire::TerminalMessage>(frame);
    if (!message)
        return std::nullopt;
    using KivoWire::TerminalMessage;
    if (const auto* opened = std::get_if<TerminalMessage::opened>(&message->value))
        return opened->id;
    if (const auto* exited = std::get_if<TerminalMessage::exited>(&message->value))
        return exited->id;
    if (const auto* failed = std::get_if<TerminalMessage::failed>(&message->value))
        return failed->id;
    return std::nullopt;
}

// One name per phone identity and agent.
QString socketName(const QUuid& deviceID, const PairedAgent& agent)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(deviceID.toByteArray());
    hash.addData(agent.id.toByteArray());
    hash.addData(QByteArray::fromStdString(agent.host + ':' + std::to_string(agent.port)));
    return QString::fromLatin1(hash.result().toHex().left(16));
}

// The lock file at `path`, locked: its descriptor; -1 while another process has it, -2 when it
// cannot be opened. A holder removes the file before it lets go, so a lock taken on a file that has
// meanwhile left the path is no lock.
int lockHeld(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    for (;;) {
        const int lock = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0)
            return -2;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            return -1;
        }
        struct stat locked {}, named {};
        if (::fstat(lock, &locked) == 0 && ::stat(native.constData(), &named) == 0 && locked.st_dev == named.st_dev
            && locked.st_ino == named.st_ino)
            return lock;
        ::close(lock);
    }
}

// Sockets on their way out, and holders: what keeps the process from ending (whenReleased).
int busy = 0;
std::vector<std::function<void()>> waitingForRelease;

void released()
{
    if (--busy > 0)
        return;
    for (auto& then : std::exchange(waitingForRelease, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(then), Qt::QueuedConnection);
}

// Closes once everything written has gone out, or after a while when the other end takes nothing.
void closeGently(QLocalSocket* socket)
{
    socket->disconnect();
    socket->setParent(nullptr);
    ++busy;
    QObject::connect(socket, &QObject::destroyed, [] { released(); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(std::chrono::seconds(5), socket, &QObject::deleteLater);
    if (socket->state() == QLocalSocket::UnconnectedState)
        socket->deleteLater();
    else
        socket->disconnectFromServer();
}

} // namespace

// ---- The holder ---------------------------------------------------------------------------------

// The connection to the agent and the socket serving it to the commands; lives while a command uses
// it, holding the lock that makes it the only one for this phone and agent.
class SharedConnection::Holder : public QObject {
public:
    Holder(QUuid deviceID, std::string deviceName, PairedAgent agent, std::chrono::milliseconds connectTimeout,
           std::chrono::milliseconds pongTimeout)
        : m_client(deviceID, std::move(deviceName), this)
        , m_server(this)
        , m_agent(std::move(agent))
    {
        ++busy;
        m_client.setConnectTimeout(connectTimeout);
        m_client.setPongTimeout(pongTimeout);
        m_client.log = [this](const QString& line) { tellAll(SharedMessage{SharedMessage::log{line.toStdString()}}); };
        m_client.onFrame = [this](const Frame& frame) { route(frame); };
        QObject::connect(&m_client, &PhoneClient::stateChanged, this, &Holder::clientChanged);
        QObject::connect(&m_client, &PhoneClient::pongReceived, this, &Holder::ponged);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(&m_server, &QLocalServer::newConnection, this, &Holder::accept);
    }

    ~Holder() override
    {
        stopServing();
        released();
    }

    // Listens at `path` under the lock at `lockPath` (its descriptor taken over; -1 for none), or
    // fails saying why.
    std::expected<void, std::string> listen(const QString& path, int lock, const QString& lockPath = {})
    {
        m_lock = lock;
        m_lockPath = lockPath;
        QLocalServer::removeServer(path); // left by a holder that did not end in order: the lock is ours
        if (!m_server.listen(path))
            return std::unexpected("Couldn't listen on " + path.toStdString() + ": " + m_server.errorString().toStdString());
        ::chmod(QFile::encodeName(path).constData(), 0600); // made owner-only already; nothing to run
        return {};
    }

    // For a command that cannot share: a socket only it knows.
    std::expected<QString, std::string> listenPrivately()
    {
        m_private = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/nimbrel-phone-XXXXXX"));
        if (!m_private->isValid())
            return std::unexpected("Couldn't make a folder for the connection: " + m_private->errorString().toStdString());
        const QString path = m_private->filePath(QStringLiteral("s"));
        if (auto listening = listen(path, -1); !listening)
            return std::unexpected(listening.error());
        return path;
    }

    void start() { m_client.connect(m_agent); }

    bool servesOthers() const
    {
        return std::ranges::any_of(m_peers, [](const auto& peer) { return peer->pid != ::getpid(); });
    }

    static inline std::vector<Holder*> all;

private:
    struct Peer {
        QLocalSocket* socket = nullptr;
        std::uint16_t number = 0;
        pid_t pid = 0;
        KivoWire::FrameDecoder decoder;
    };

    void accept()
    {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            const auto peer = peerOf(socket);
            if (!peer || peer->uid != ::getuid() || m_ending) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            auto& added = m_peers.emplace_back(std::make_unique<Peer>(Peer{socket, freeNumber(), peer->pid, KivoWire::FrameDecoder()}));
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
            QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
            write(socket, SharedMessage{SharedMessage::attached{added->number}});
            if (m_client.state().is<State::connected>())
                write(socket, SharedMessage{SharedMessage::connected{}});
        }
    }

    std::uint16_t freeNumber()
    {
        for (;;) {
            const std::uint16_t number = m_nextNumber++;
            if (m_nextNumber == 0)
                m_nextNumber = 1;
            if (std::ranges::none_of(m_peers, [&](const auto& peer) { return peer->number == number; }))
                return number;
        }
    }

    Peer* peer(QLocalSocket* socket)
    {
        const auto found = std::ranges::find_if(m_peers, [&](const auto& p) { return p->socket == socket; });
        return found == m_peers.end() ? nullptr : found->get();
    }

    void read(QLocalSocket* socket)
    {
        Peer* from = peer(socket);
        if (!from)
            return;
        auto frames = from->decoder.feed(socket->readAll());
        if (!frames) {
            socket->abort();
            return;
        }
        for (const Frame& frame : *frames) {
            if (frame.channel == Channel::jobs)
                jobRequest(*from, frame);
            if (frame.channel != Channel::control) {
                m_client.send(frame);
                continue;
            }
            const auto message = KivoWire::decodeMessage<SharedMessage>(frame);
            if (!message)
                continue;
            if (const auto* ping = std::get_if<SharedMessage::ping>(&message->value))
                if (const auto id = m_client.ping())
                    m_pings[*id] = {from->number, ping->id};
        }
    }

    void drop(QLocalSocket* socket)
    {
        const auto found = std::ranges::find_if(m_peers, [&](const auto& p) { return p->socket == socket; });
        if (found == m_peers.end())
            return;
        const std::uint16_t number = (*found)->number;
        std::erase_if(m_pings, [&](const auto& entry) { return entry.second.first == number; });
        m_peers.erase(found);
        socket->deleteLater();
        // The last command has left: the connection goes.
        if (m_peers.empty() && !m_ending) {
            stopServing();
            deleteLater();
        }
    }

    void route(const Frame& frame)
    {
        const auto to = recipients(frame);
        for (const auto& peer : m_peers)
            if (!to || std::ranges::find(*to, peer->number) != to->end())
                write(peer->socket, frame);
    }

    // The commands a frame from the agent is for; nothing for every one. A terminal's frames go to
    // the command whose number is its id; a build job's progress and end to the command that ran it
    // and those that asked to stop it.
    std::optional<std::vector<std::uint16_t>> recipients(const Frame& frame)
    {
        if (const auto terminal = terminalOf(frame))
            return std::vector{*terminal};
        if (frame.channel != Channel::jobs)
            return std::nullopt;
        using KivoWire::JobMessage;
        const auto message = KivoWire::decodeMessage<JobMessage>(frame);
        if (!message)
            return std::nullopt;
        if (std::holds_alternative<JobMessage::started>(message->value)) {
            m_job = Job{frame, m_runner.value_or(0), {}, false};
            return std::nullopt;
        }
        if (!m_job)
            return std::nullopt;
        std::vector<std::uint16_t> to = m_job->cancellers;
        to.push_back(m_job->runner);
        if (m_job->ended) {
            // A failed job's reason follows its end.
            m_job.reset();
            if (std::holds_alternative<JobMessage::failed>(message->value))
                return to;
            return std::nullopt;
        }
        if (const auto* finished = std::get_if<JobMessage::finished>(&message->value)) {
            if (finished->success)
                m_job.reset();
            else
                m_job->ended = true;
            return to;
        }
        if (std::holds_alternative<JobMessage::output>(message->value) || std::holds_alternative<JobMessage::issue>(message->value))
            return to;
        return std::nullopt;
    }

    // A command's request to the jobs service. The agent tells the phone that started a job about
    // it; a command of the phone that did not start it is told here, as the agent tells a connection
    // that stops another connection's job which job that was.
    void jobRequest(const Peer& from, const Frame& frame)
    {
        using KivoWire::JobMessage;
        const auto message = KivoWire::decodeMessage<JobMessage>(frame);
        if (!message)
            return;
        if (std::holds_alternative<JobMessage::run>(message->value))
            m_runner = from.number;
        if (std::holds_alternative<JobMessage::cancel>(message->value) && m_job && !m_job->ended && m_job->runner != from.number
            && std::ranges::find(m_job->cancellers, from.number) == m_job->cancellers.end()) {
            m_job->cancellers.push_back(from.number);
            write(from.socket, m_job->started);
        }
    }

    void tellAll(const SharedMessage& message)
    {
        for (const auto& peer : m_peers)
            write(peer->socket, message);
    }

    void ponged(quint64 id)
    {
        const auto ping = m_pings.find(id);
        if (ping == m_pings.end())
            return;
        const auto [number, commandID] = ping->second;
        m_pings.erase(ping);
        for (const auto& peer : m_peers)
            if (peer->number == number)
                write(peer->socket, SharedMessage{SharedMessage::pong{commandID}});
    }

    void clientChanged()
    {
        if (m_ending)
            return;
        const State& state = m_client.state();
        if (state.is<State::connected>())
            return tellAll(SharedMessage{SharedMessage::connected{}});
        if (const auto* refused = std::get_if<State::refused>(&state.value))
            return end(SharedMessage{SharedMessage::refused{refused->reason}});
        const auto* waiting = std::get_if<State::waiting>(&state.value);
        if (!waiting)
            return;
        if (!waiting->closedByAgent)
            return end(SharedMessage{SharedMessage::ended{waiting->lastError, false}});
        // The agent closed a working connection without a word: it took a newer one of this
        // phone's in its place, unless it is gone. An agent still listening is not gone.
        stopServing();
        auto* probe = new QTcpSocket(this);
        auto answered = [this, probe](bool listening) {
            if (probe->property("done").toBool())
                return;
            probe->setProperty("done", true);
            probe->abort();
            probe->deleteLater();
            end(SharedMessage{listening ? SharedMessage::ended{std::nullopt, true}
                                        : SharedMessage::ended{"The agent closed the connection", false}});
        };
        QObject::connect(probe, &QTcpSocket::connected, this, [answered] { answered(true); });
        QObject::connect(probe, &QTcpSocket::errorOccurred, this, [answered] { answered(false); });
        QTimer::singleShot(probeLimit, probe, [answered] { answered(false); });
        probe->connectToHost(QString::fromStdString(m_agent.host), m_agent.port);
    }

    // No more commands, and no more connection: a later command starts anew.
    void stopServing()
    {
        m_ending = true;
        m_client.disconnect();
        m_server.close();
        // Gone before it is unlocked: a command that locked it meanwhile sees that and tries again.
        if (m_lock >= 0) {
            ::unlink(QFile::encodeName(m_lockPath).constData());
            ::close(std::exchange(m_lock, -1));
        }
    }

    // Tells every command how the connection ended and lets them go.
    void end(const SharedMessage& how)
    {
        stopServing();
        tellAll(how);
        for (auto& peer : std::exchange(m_peers, {}))
            closeGently(peer->socket);
        deleteLater();
    }

    PhoneClient m_client;
    QLocalServer m_server;
    PairedAgent m_agent;
    int m_lock = -1;
    QString m_lockPath;
    std::unique_ptr<QTemporaryDir> m_private;
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::uint16_t m_nextNumber = 1;
    // The build job under way: the agent's word that it started, the command that ran it, those
    // that asked to stop it, and whether it has ended (its reason may follow).
    struct Job {
        Frame started;
        std::uint16_t runner = 0;
        std::vector<std::uint16_t> cancellers;
        bool ended = false;
    };
    std::optional<Job> m_job;
    std::optional<std::uint16_t> m_runner; // the last command to ask for a job
    // The agent's ping id → the command's number and its own id for that ping.
    std::map<std::uint64_t, std::pair<std::uint16_t, std::uint64_t>> m_pings;
    bool m_ending = false;

    friend class SharedConnection;
};

// ---- One command's side -------------------------------------------------------------------------

SharedConnection::SharedConnection(QUuid deviceID, std::string deviceName, QObject* parent)
    : QObject(parent)
    , m_deviceID(deviceID)
    , m_deviceName(std::move(deviceName))
    , m_retry(this)
    , m_pinger(this)
{
    m_retry.setSingleShot(true);
    QObject::connect(&m_retry, &QTimer::timeout, this, &SharedConnection::attach);
    QObject::connect(&m_pinger, &QTimer::timeout, this, [this] { ping(); });
}

SharedConnection::~SharedConnection()
{
    if (auto* socket = std::exchange(m_socket, nullptr))
        closeGently(socket);
}

std::expected<QString, std::string> SharedConnection::socketFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString path = runtime.startsWith('/') ? QFile::decodeName(runtime) + QStringLiteral("/nimbrel-phone")
                                                 : QStringLiteral("/tmp/nimbrel-phone-%1").arg(::getuid());
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(systemError(path));
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return std::unexpected(systemError(path));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return std::unexpected(path.toStdString() + " is not a folder only you can use");
    return path;
}

bool SharedConnection::servingOthers()
{
    return std::ranges::any_of(Holder::all, [](const Holder* holder) { return holder->servesOthers(); });
}

void SharedConnection::whenReleased(std::function<void()> then)
{
    if (busy > 0)
        return waitingForRelease.push_back(std::move(then));
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(then), Qt::QueuedConnection);
}

void SharedConnection::setState(State state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

void SharedConnection::setPingInterval(std::chrono::milliseconds interval)
{
    m_pingInterval = interval;
    if (m_pinger.isActive())
        m_pinger.start(std::max(interval, std::chrono::milliseconds(0)));
}

void SharedConnection::connect(const PairedAgent& agent)
{
    disconnect();
    m_agent = agent;
    m_replaced = false;
    m_socketPath.clear();
    m_lockPath.clear();
    m_attachStarted = Clock::now();
    setState(State{State::connecting{}});
    attach();
}

void SharedConnection::attach()
{
    if (!m_agent || !m_state.is<State::connecting>())
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    const auto holder = [this] {
        auto* made = new Holder(m_deviceID, m_deviceName, *m_agent, m_connectTimeout, m_pongTimeout);
        Holder::all.push_back(made);
        QObject::connect(made, &QObject::destroyed, [made] { std::erase(Holder::all, made); });
        return made;
    };

    if (m_socketPath.isEmpty()) {
        // sockaddr_un holds a path of 107 bytes.
        std::string unshared;
        if (const auto folder = socketFolder(); !folder)
            unshared = folder.error();
        else if (const QString base = *folder + '/' + socketName(m_deviceID, *m_agent); QFile::encodeName(base).size() + 5 >= 108)
            unshared = "the path " + base.toStdString() + " is too long for a socket";
        else {
            m_socketPath = base + QStringLiteral(".sock");
            m_lockPath = base + QStringLiteral(".lock");
        }
        if (!unshared.empty()) {
            log(QStringLiteral("Not sharing this connection with other commands: %1").arg(KivoWire::Text::visibleText(unshared)));
            auto* own = holder();
            const auto path = own->listenPrivately();
            if (!path) {
                delete own;
                return fail(path.error());
            }
            m_socketPath = *path;
            own->start();
        }
    }
    if (!m_lockPath.isEmpty()) {
        // Whoever has the lock holds the connection; the others attach to it.
        const int lock = lockHeld(m_lockPath);
        if (lock == -2)
            return fail(systemError(m_lockPath));
        if (lock >= 0) {
            auto* own = holder();
            if (const auto listening = own->listen(m_socketPath, lock, m_lockPath); !listening) {
                delete own;
                return fail(listening.error());
            }
            own->start();
        }
    }

    m_joined = false;
    m_decoder = KivoWire::FrameDecoder();
    m_socket = new QLocalSocket(this);
    QObject::connect(m_socket, &QLocalSocket::connected, this, &SharedConnection::attached);
    QObject::connect(m_socket, &QLocalSocket::readyRead, this, &SharedConnection::read);
    QObject::connect(m_socket, &QLocalSocket::disconnected, this, &SharedConnection::lost);
    QObject::connect(m_socket, &QLocalSocket::errorOccurred, this, [this] {
        if (m_joined || m_retry.isActive())
            return;
        // A holder between taking the lock and listening, or one on its way out.
        if (Clock::now() - m_attachStarted >= m_connectTimeout)
            return fail("The nimbrel-phone command holding this phone's connection doesn't let others in");
        m_retry.start(attachRetry);
    });
    m_socket->connectToServer(m_socketPath);
}

void SharedConnection::attached()
{
    const auto holder = peerOf(m_socket);
    if (!holder || holder->uid != ::getuid())
        return fail(m_socketPath.toStdString() + " belongs to another user");
    m_joined = true;
    if (holder->pid != ::getpid())
        log(QStringLiteral("Sharing the connection of nimbrel-phone process %1").arg(holder->pid));
}

void SharedConnection::read()
{
    if (!m_socket || !m_joined)
        return;
    auto frames = m_decoder.feed(m_socket->readAll());
    if (!frames)
        return fail("The nimbrel-phone command holding this phone's connection sent something else than frames");
    QPointer self(this);
    for (const Frame& frame : *frames) {
        received(frame);
        if (!self || !m_socket)
            return;
    }
}

void SharedConnection::received(const Frame& frame)
{
    if (frame.channel != Channel::control) {
        if (m_state.is<State::connected>() && onFrame)
            onFrame(frame);
        return;
    }
    const auto message = KivoWire::decodeMessage<SharedMessage>(frame);
    if (!message)
        return;
    if (const auto* attached = std::get_if<SharedMessage::attached>(&message->value)) {
        m_number = attached->number;
    } else if (std::holds_alternative<SharedMessage::connected>(message->value)) {
        if (!m_state.is<State::connecting>())
            return;
        m_pinger.start(std::max(m_pingInterval, std::chrono::milliseconds(0)));
        setState(State{State::connected{}});
    } else if (const auto* ended = std::get_if<SharedMessage::ended>(&message->value)) {
        m_pinger.stop();
        m_replaced = ended->replaced;
        setState(State{State::waiting{std::chrono::system_clock::now(), ended->error}});
    } else if (const auto* refused = std::get_if<SharedMessage::refused>(&message->value)) {
        m_pinger.stop();
        setState(State{State::refused{refused->reason}});
    } else if (const auto* pong = std::get_if<SharedMessage::pong>(&message->value)) {
        const auto sent = m_inFlight.find(pong->id);
        if (sent == m_inFlight.end())
            return;
        const std::chrono::nanoseconds roundTrip = Clock::now() - sent->second;
        m_inFlight.erase(sent);
        emit pongReceived(pong->id, roundTrip);
    } else if (const auto* line = std::get_if<SharedMessage::log>(&message->value)) {
        log(QString::fromStdString(line->line));
    }
}

void SharedConnection::lost()
{
    read();
    if (m_joined && (m_state.is<State::connecting>() || m_state.is<State::connected>()))
        fail("The nimbrel-phone command holding this phone's connection ended");
}

void SharedConnection::fail(std::string reason)
{
    m_pinger.stop();
    m_retry.stop();
    setState(State{State::waiting{std::chrono::system_clock::now(), std::move(reason)}});
}

void SharedConnection::disconnect()
{
    m_retry.stop();
    m_pinger.stop();
    m_inFlight.clear();
    m_joined = false;
    if (auto* socket = std::exchange(m_socket, nullptr))
        closeGently(socket);
    setState(State{State::idle{}});
}

void SharedConnection::send(const Frame& frame)
{
    if (m_state.is<State::connected>() && m_socket && frame.channel != Channel::control)
        write(m_socket, frame);
}

std::optional<std::uint64_t> SharedConnection::ping()
{
    if (!m_state.is<State::connected>() || !m_socket)
        return std::nullopt;
    const std::uint64_t id = m_nextPing++;
    m_inFlight[id] = Clock::now();
    write(m_socket, SharedMessage{SharedMessage::ping{id}});
    return id;
}

} // namespace KivoPhone
