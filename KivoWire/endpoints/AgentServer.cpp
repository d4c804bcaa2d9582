#include "KivoWire/endpoints/AgentServer.h"

#include "KivoWire/coding/Logging.h"
#include "KivoWire/coding/RunOn.h"
#include "KivoWire/pairing/PeerAddress.h"
#include "KivoWire/transport/SecureTransport.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/coding/Uuid.h"

#include <QCoroFuture>
#include <QPromise>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KivoWire {

namespace detail {

// A TCP listener living on the listener thread. Each accepted descriptor is handed to the server,
// on the server's thread, together with the keys this listener was built with.
//
// Accepting is its own loop rather than QTcpServer's, for the moment the process runs out of
// descriptors: the listener keeps one spare, and when accept fails for want of one it gives the
// spare up for a moment to take the waiting connection and close it. The backlog drains, nothing
// spins, and what gets in once descriptors are free again is the next connection, not a stale one.
class Listener : public QObject {
    Q_OBJECT

public:
    Listener(SecureTransport::Parameters parameters, std::uint64_t invitation)
        : parameters(std::move(parameters)), invitation(invitation)
    {
    }
    ~Listener() override { close(); }

    const SecureTransport::Parameters parameters;
    const std::uint64_t invitation; // 0 for the main listener

    bool listen(std::uint16_t port)
    {
        // Dual stack: IPv4 peers arrive as mapped IPv6 addresses, which the address rules understand.
        if (!m_server.listen(QHostAddress::Any, port))
            return false;
        m_server.pauseAccepting(); // our own loop below does the accepting
        m_spare = openSpare();
        m_notifier = new QSocketNotifier(m_server.socketDescriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &Listener::acceptPending);
        return true;
    }
    QString errorString() const { return m_server.errorString(); }
    std::uint16_t serverPort() const { return m_server.serverPort(); }

    void close()
    {
        delete std::exchange(m_notifier, nullptr);
        m_server.close();
        if (m_spare >= 0)
            ::close(std::exchange(m_spare, -1));
    }

signals:
    void accepted(qintptr descriptor);

private:
    // Connections taken per wake-up, so the thread also serves the other listener.
    static constexpr int maxAcceptsPerWake = 64;

    static int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    void acceptPending()
    {
        const int listening = int(m_server.socketDescriptor());
        for (int taken = 0; taken < maxAcceptsPerWake;) {
            const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (descriptor >= 0) {
                ++taken;
                emit accepted(descriptor);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (shedOne())
                    continue;
                // Not even the spare: rest a moment rather than spin on a listener that stays readable.
                m_notifier->setEnabled(false);
                QTimer::singleShot(100, this, [this] {
                    if (m_notifier)
                        m_notifier->setEnabled(true);
                });
            }
            return; // EAGAIN: nothing more waiting
        }
    }

    // Takes one waiting connection with the spare descriptor and closes it at once.
    bool shedOne()
    {
        if (m_spare < 0)
            m_spare = openSpare();
        if (m_spare < 0)
            return false;
        ::close(std::exchange(m_spare, -1));
        const int descriptor = ::accept4(int(m_server.socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0)
            ::close(descriptor);
        m_spare = openSpare();
        return descriptor >= 0;
    }

    QTcpServer m_server{this};
    QSocketNotifier* m_notifier = nullptr;
    int m_spare = -1;
};

} // namespace detail

namespace {

struct ListenResult {
    bool ok = false;
    std::uint16_t port = 0;
    QString error = QStringLiteral("The listener is gone");
};

bool isHandshakeFailure(const std::optional<WireError>& error)
{
    const auto* network = error ? std::get_if<WireError::network>(&error->value) : nullptr;
    return network && network->code == QAbstractSocket::SslHandshakeFailedError;
}

} // namespace

// One start or stop of the main listener, and everyone waiting for it.
struct AgentServer::ListenerJob {
    bool stop = false;
    QPromise<StartResult> promise;
};

// The connection loop's state for one accepted connection.
struct AgentServer::Session {
    std::shared_ptr<WireConnection> wire;
    std::uint64_t invitation = 0; // the invitation a pairing connection came through; 0 on the main listener
    std::shared_ptr<PeerLink> link;
    std::optional<QUuid> deviceID;
    bool granted = false; // this pairing connection's request was granted
    bool pairing() const { return invitation != 0; }
};

AgentServer::AgentServer(QUuid agentID, std::string agentName, std::uint16_t requestedPort,
                         std::vector<PairedDevice> devices, std::chrono::milliseconds handshakeTimeout,
                         std::chrono::milliseconds refusalSummaryInterval, QObject* parent)
    : QObject(parent)
    , m_agentID(agentID)
    , m_agentName(std::move(agentName))
    , m_requestedPort(requestedPort)
    , m_handshakeTimeout(handshakeTimeout)
    , m_refusalSummaryInterval(refusalSummaryInterval)
    , m_devices(std::move(devices))
    , m_listenerThread(new QThread(this))
    , m_refusalSummary(new QTimer(this))
{
    m_listenerThread->setObjectName("mackivo.agent.listener");
    m_listenerThread->start();
    m_refusalSummary->setSingleShot(true);
    m_refusalSummary->setInterval(m_refusalSummaryInterval);
    connect(m_refusalSummary, &QTimer::timeout, this, [this] {
        for (const auto& [host, count] : std::exchange(m_refusedPairings, {}))
            log("Refused %1 pairing attempts with a wrong key from %2", count, host);
    });
}

AgentServer::~AgentServer()
{
    for (auto* listener : {m_mainListener, m_pairingListener}) {
        if (listener)
            QMetaObject::invokeMethod(listener, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
    }
    m_listenerThread->quit();
    m_listenerThread->wait();
    for (auto& [id, wire] : m_wires)
        wire->close();
    // Whoever still waits for a start or stop hears that the server is gone.
    for (auto& job : std::exchange(m_listenerJobs, {})) {
        job->promise.addResult(std::unexpected(Error{"The server is gone"}));
        job->promise.finish();
    }
}

std::optional<std::uint16_t> AgentServer::listeningPort() const
{
    if (const auto* listening = std::get_if<Status::listening>(&m_status.value))
        return listening->port;
    return std::nullopt;
}

detail::Listener* AgentServer::makeListener(std::vector<PreSharedKey> keys, std::uint64_t invitation)
{
    auto* listener = new detail::Listener(SecureTransport::parameters(std::move(keys)), invitation);
    // Accepting happens on the server's thread; the listener thread only hands the descriptor over.
    // The lambda keeps its own copy of the keys: the listener may be gone by the time it runs.
    connect(listener, &detail::Listener::accepted, this,
            [this, parameters = listener->parameters, invitation](qintptr descriptor) { accept(descriptor, parameters, invitation); });
    listener->moveToThread(m_listenerThread);
    return listener;
}

QCoro::Task<std::expected<std::uint16_t, AgentServer::Error>> AgentServer::listen(detail::Listener* listener,
                                                                                 std::uint16_t port)
{
    // (Named first: GCC 12 destroys a lambda written inside a co_await expression twice.)
    const auto listening = [listener, port] {
        if (!listener->listen(port))
            return ListenResult{false, 0, listener->errorString()};
        return ListenResult{true, listener->serverPort(), {}};
    };
    const ListenResult result = co_await runOn(listener, listening);
    if (!result.ok)
        co_return std::unexpected(Error{result.error.toStdString()});
    co_return result.port;
}

QCoro::Task<> AgentServer::cancelAndWait(detail::Listener* listener)
{
    const auto closing = [listener] {
        listener->close();
        listener->deleteLater();
        return true;
    };
    co_await runOn(listener, closing);
}

// --- starting and stopping, one at a time -------------------------------------------------------

QCoro::Task<std::expected<void, AgentServer::Error>> AgentServer::start()
{
    co_return co_await requestListenerJob(false);
}

QCoro::Task<> AgentServer::stop()
{
    // The phones hear at once; the listener closes in its turn.
    closePairing();
    for (auto& [id, wire] : m_wires)
        wire->goodbye(Goodbye::agentStopped);
    co_await requestListenerJob(true);
}

QFuture<AgentServer::StartResult> AgentServer::requestListenerJob(bool stop)
{
    // A job still waiting to run serves every later request of its kind.
    if (!m_listenerJobs.empty() && m_listenerJobs.back()->stop == stop) {
        qCDebug(lcPairing) << (stop ? "stop" : "start") << "joins the one waiting to run";
        return m_listenerJobs.back()->promise.future();
    }
    auto job = std::make_shared<ListenerJob>();
    job->stop = stop;
    job->promise.start();
    m_listenerJobs.push_back(job);
    if (!m_listenerJobsRunning) {
        // The jobs run from the next turn of the event loop on, so that requests made together
        // (removing several devices, then starting) share one job whatever the timing.
        m_listenerJobsRunning = true;
        QMetaObject::invokeMethod(this, [this] { runListenerJobs(); }, Qt::QueuedConnection);
    }
    return job->promise.future();
}

QCoro::Task<> AgentServer::runListenerJobs()
{
    QPointer self(this);
    m_listenerJobsRunning = true;
    while (self && !m_listenerJobs.empty()) {
        const auto job = m_listenerJobs.front();
        m_listenerJobs.pop_front();
        StartResult result;
        if (job->stop)
            co_await stopListener();
        else
            result = co_await startListener();
        job->promise.addResult(self ? result : std::unexpected(Error{"The server is gone"}));
        job->promise.finish();
    }
    if (self)
        m_listenerJobsRunning = false;
}

QCoro::Task<AgentServer::StartResult> AgentServer::startListener()
{
    QPointer self(this);
    if (auto* old = std::exchange(m_mainListener, nullptr))
        co_await cancelAndWait(old);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});

    const std::uint16_t port = m_boundPort.value_or(m_requestedPort);
    std::vector<PreSharedKey> keys;
    keys.reserve(m_devices.size());
    for (const auto& device : m_devices)
        keys.push_back(PreSharedKey{uuidText(device.id), device.key});
    auto* listener = makeListener(std::move(keys), 0);
    m_mainListener = listener;

    const auto ready = co_await listen(listener, port);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});
    if (!ready) {
        if (m_mainListener == listener) {
            m_mainListener = nullptr;
            co_await cancelAndWait(listener);
        }
        if (self)
            setStatus(Status{Status::failed{ready.error().message}});
        co_return std::unexpected(ready.error());
    }
    m_boundPort = *ready;
    setStatus(Status{Status::listening{*ready}});
    log("Listening on port %1 for %2 paired device(s)", *ready, m_devices.size());
    co_return StartResult{};
}

QCoro::Task<> AgentServer::stopListener()
{
    QPointer self(this);
    if (auto* old = std::exchange(m_mainListener, nullptr))
        co_await cancelAndWait(old);
    if (self)
        setStatus(Status{Status::stopped{}});
}

void AgentServer::restartInBackground()
{
    // The main listener is rebuilt so that the new key is accepted; a failure shows in `status`.
    [](QPointer<AgentServer> self) -> QCoro::Task<> {
        if (self)
            co_await self->start();
    }(this);
}

// --- invitations ---------------------------------------------------------------------------------

void AgentServer::dropPairingListener()
{
    m_openInvitation = 0;
    closeEndedInvitationConnections();
    if (auto* old = std::exchange(m_pairingListener, nullptr))
        cancelAndWait(old); // nothing waits for it: the invitation is gone at once
}

void AgentServer::closeEndedInvitationConnections()
{
    for (const auto& weak : std::exchange(m_pairingSessions, {})) {
        const auto session = weak.lock();
        if (session && session->invitation == m_openInvitation)
            m_pairingSessions.push_back(weak);
        else if (session)
            session->wire->close();
    }
}

void AgentServer::closePairing(PairingEndReason reason)
{
    endPairing(std::visit([](auto r) { return decltype(PairingEnd::value)(r); }, reason));
}

void AgentServer::endPairing(decltype(PairingEnd::value) how)
{
    dropPairingListener();
    const auto ended = m_pairing;
    if (!ended)
        return;
    setPairing(std::nullopt);
    emit pairingEnded(PairingEnd{*ended, std::move(how)});
}

QCoro::Task<std::expected<PairingLink, AgentServer::Error>> AgentServer::openPairing(std::string host)
{
    QPointer self(this);
    closePairing(PairingEnd::replaced{});

    const QByteArray secret = SecureTransport::makeKey();
    const std::uint64_t invitation = ++m_lastInvitation;
    auto* listener = makeListener({PreSharedKey{PairingLink::pskIdentity, secret}}, invitation);
    m_pairingListener = listener;
    m_openInvitation = invitation;

    const auto ready = co_await listen(listener, 0);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});
    if (m_pairingListener != listener) {
        // Replaced or withdrawn while it was starting.
        co_return std::unexpected(Error{"The invitation was withdrawn"});
    }
    if (!ready) {
        dropPairingListener();
        co_return std::unexpected(ready.error());
    }
    PairingLink link{std::move(host), *ready, m_agentID, m_agentName, secret};
    setPairing(link);
    log("Pairing open on port %1", *ready);
    co_return link;
}

QCoro::Task<std::expected<void, AgentServer::Error>> AgentServer::removeDevice(QUuid id)
{
    std::erase_if(m_devices, [&](const PairedDevice& device) { return device.id == id; });
    if (const auto found = m_wires.find(id); found != m_wires.end())
        found->second->goodbye(Goodbye::removed);
    emit devicesChanged();
    if (onDevicesChanged)
        onDevicesChanged(m_devices);
    co_return co_await start();
}

void AgentServer::restoreDevices(const std::vector<PairedDevice>& devices)
{
    std::vector<PairedDevice> missing;
    for (const auto& device : devices) {
        if (std::ranges::none_of(m_devices, [&](const PairedDevice& d) { return d.id == device.id; }))
            missing.push_back(device);
    }
    if (missing.empty())
        return;
    // They were paired before everything the server learnt since.
    m_devices.insert(m_devices.begin(), missing.begin(), missing.end());
    emit devicesChanged();
    if (m_mainListener || listeningPort())
        restartInBackground();
}

// --- connections ---------------------------------------------------------------------------------

void AgentServer::accept(qintptr descriptor, const SecureTransport::Parameters& parameters, std::uint64_t invitation)
{
    auto wire = WireConnection::create(descriptor, parameters);
    const auto host = wire->remoteHost();
    if (!host || !PeerAddress::isAllowedPeer(host->toStdString())) {
        log("Refused %1: not this computer, Tailscale or the local network", host.value_or(QStringLiteral("unknown address")));
        wire->close();
        return;
    }
    if (invitation != 0 && invitation != m_openInvitation) {
        qCDebug(lcPairing) << "closing a connection of an invitation that has ended, from" << *host;
        wire->close();
        return;
    }

    auto session = std::make_shared<Session>();
    session->wire = wire;
    session->invitation = invitation;
    if (session->pairing())
        m_pairingSessions.push_back(session);
    ++m_unidentified;
    // Until it says hello as a paired device, a connection gets small frames and little memory.
    wire->setInboundLimits(WireConnection::unidentifiedLimits);
    admitHandshake(wire, *host);
    // The session lives as long as these connections; the closed handler cuts them.
    connect(wire.get(), &WireConnection::ready, this, [this, raw = wire.get()] { handshakeDone(raw); });
    connect(wire.get(), &WireConnection::frame, this, [this, session](const Frame& frame) { handleFrame(session, frame); });
    connect(wire.get(), &WireConnection::closed, this,
            [this, session](const std::optional<WireError>& error) { ended(session, error); });
    wire->start();

    // Every connection has a while to identify itself as a paired device; pairing connections never
    // do, so they end at the latest when it runs out.
    QTimer::singleShot(m_handshakeTimeout, this, [this, weak = std::weak_ptr<WireConnection>(wire)] {
        const auto wire = weak.lock();
        if (!wire)
            return;
        const bool identified = std::ranges::any_of(m_wires, [&](const auto& entry) { return entry.second == wire; });
        if (!identified)
            wire->close();
    });
}

void AgentServer::admitHandshake(const std::shared_ptr<WireConnection>& wire, const QString& host)
{
    std::erase_if(m_handshakes, [](const auto& entry) { return entry.first.expired(); });
    const auto closeOldest = [this](auto matches) {
        const auto oldest = std::ranges::find_if(m_handshakes, matches);
        if (oldest == m_handshakes.end())
            return;
        if (const auto old = oldest->first.lock())
            old->close();
        m_handshakes.erase(oldest);
    };
    const auto sameHost = [&](const auto& entry) { return entry.second == host; };
    if (std::size_t(std::ranges::count_if(m_handshakes, sameHost)) >= maxHandshakesPerAddress) {
        qCDebug(lcPairing) << "too many handshakes from" << host << "- closing the oldest";
        closeOldest(sameHost);
    }
    if (m_handshakes.size() >= maxHandshakes) {
        qCDebug(lcPairing) << "too many handshakes in all - closing the oldest";
        closeOldest([](const auto&) { return true; });
    }
    m_handshakes.emplace_back(wire, host);
}

void AgentServer::handshakeDone(const WireConnection* wire)
{
    std::erase_if(m_handshakes, [&](const auto& entry) {
        const auto held = entry.first.lock();
        return !held || held.get() == wire;
    });
}

void AgentServer::handleFrame(const std::shared_ptr<Session>& session, const Frame& frame)
{
    if (frame.channel != Channel::control) {
        if (session->link && onFrame)
            onFrame(session->link, frame);
        return;
    }
    if (auto message = decodeMessage<ControlMessage>(frame))
        handleControl(session, *message);
}

void AgentServer::handleControl(const std::shared_ptr<Session>& session, const ControlMessage& message)
{
    WireConnection& wire = *session->wire;
    if (const auto* hello = std::get_if<ControlMessage::hello>(&message.value)) {
        const Hello& theirs = hello->_0;
        if (theirs.protocolVersion != protocolVersion || theirs.role != Hello::Role::phone) {
            wire.goodbye(Goodbye::versionMismatch);
            return;
        }
        if (session->pairing()) {
            wire.send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, m_agentID, m_agentName, Hello::Role::agent}}});
            return;
        }

        // The hello must name the device whose key this connection's handshake used.
        const auto device = std::ranges::find_if(m_devices, [&](const PairedDevice& d) { return d.id == theirs.deviceID; });
        const bool known = device != m_devices.end() && wire.pskIdentity() == uuidText(theirs.deviceID);
        // A paired phone's frames are its services' business from here on: the limits of a stranger
        // are lifted before the agent's hello lets it send them.
        if (known && !session->deviceID)
            wire.setInboundLimits({});
        wire.send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, m_agentID, m_agentName, Hello::Role::agent}}});
        if (!known) {
            wire.goodbye(Goodbye::notPaired);
            return;
        }
        const QUuid id = device->id;
        const std::string name = device->name;
        session->link = std::make_shared<PeerLink>(id, name, session->wire);
        if (const auto previous = m_wires.find(id); previous != m_wires.end())
            previous->second->close(); // an older connection of this device, or this one saying hello again
        m_wires[id] = session->wire;
        std::erase_if(m_connected, [&](const ConnectedPeer& peer) { return peer.id == id; });
        m_connected.push_back(ConnectedPeer{id, name, Date::now()});
        emit connectedChanged();
        log("%1 connected from %2", name, wire.remoteHost().value_or(QStringLiteral("?")));
        if (!session->deviceID) {
            session->deviceID = id;
            --m_unidentified;
        }
    } else if (const auto* request = std::get_if<ControlMessage::pairRequest>(&message.value)) {
        if (session->pairing())
            pair(session, request->_0);
    } else if (const auto* ping = std::get_if<ControlMessage::ping>(&message.value)) {
        wire.send(ControlMessage{ControlMessage::pong{ping->id}});
    }
    // paired, goodbye and pong mean nothing to the agent.
}

void AgentServer::pair(const std::shared_ptr<Session>& session, const PairRequest& request)
{
    // An invitation works once: a request on a connection of an invitation that is no longer open
    // (used, withdrawn, expired or replaced) gets no grant. A connection that was just granted is
    // already closing with its goodbye, which must still go out.
    if (session->granted)
        return;
    if (session->invitation != m_openInvitation) {
        qCDebug(lcPairing) << "no grant: the invitation of this connection is used up or gone";
        session->wire->close();
        return;
    }
    if (request.deviceName.size() > maxDeviceNameLength) {
        log("Refused a pairing request: the device name is longer than %1 bytes", maxDeviceNameLength);
        session->wire->close();
        return;
    }

    PairedDevice device{request.deviceID, request.deviceName, SecureTransport::makeKey(), Date::now()};
    std::optional<std::string> replaced;
    for (const auto& d : m_devices) {
        if (d.id == device.id)
            replaced = d.name;
    }
    std::erase_if(m_devices, [&](const PairedDevice& d) { return d.id == device.id; });
    m_devices.push_back(device);
    emit devicesChanged();
    if (onDevicesChanged)
        onDevicesChanged(m_devices);

    session->wire->send(ControlMessage{ControlMessage::paired{
        PairGrant{m_agentID, m_agentName, m_boundPort.value_or(m_requestedPort), device.key}}});
    session->wire->goodbye(Goodbye::paired);
    session->granted = true;
    // Used up: every other connection of this invitation is closed without a grant.
    std::erase_if(m_pairingSessions, [&](const auto& weak) { return weak.lock() == session; });
    endPairing(PairingEnd::paired{device});
    log("Paired with %1", request.deviceName);
    if (replaced)
        log("%1 was paired again; its old key no longer works", *replaced);
    restartInBackground();
}

void AgentServer::ended(std::shared_ptr<Session> session, const std::optional<WireError>& error)
{
    // Cutting the connections releases the session (and with it the wire) once this returns.
    disconnect(session->wire.get(), nullptr, this, nullptr);
    handshakeDone(session->wire.get());
    if (session->pairing()) {
        std::erase_if(m_pairingSessions, [&](const auto& weak) {
            const auto held = weak.lock();
            return !held || held == session;
        });
        if (isHandshakeFailure(error))
            refusedPairing(session->wire->remoteHost().value_or(QStringLiteral("?")));
    }
    if (session->link && onPeerGone)
        onPeerGone(session->link);
    if (session->deviceID) {
        const auto current = m_wires.find(*session->deviceID);
        if (current != m_wires.end() && current->second == session->wire) {
            m_wires.erase(current);
            removeConnected(*session->deviceID);
            log("%1 disconnected", session->link ? session->link->deviceName : std::string("A device"));
        }
    } else {
        --m_unidentified;
    }
    trimWhenQuiet();
}

void AgentServer::refusedPairing(const QString& host)
{
    ++m_refusedPairings[host];
    if (!m_refusalSummary->isActive())
        m_refusalSummary->start();
}

void AgentServer::trimWhenQuiet()
{
    // After a flood of strangers (or a phone that made the agent hold a lot), give the memory their
    // connections held back to the system once no stranger is left. The wire thread frees the last
    // of it a moment after the close.
    if (m_unidentified != 0 || std::exchange(m_trimScheduled, true))
        return;
    QTimer::singleShot(std::chrono::seconds(1), this, [this] {
        m_trimScheduled = false;
        if (m_unidentified == 0)
            ::malloc_trim(0);
    });
}

void AgentServer::removeConnected(const QUuid& id)
{
    if (std::erase_if(m_connected, [&](const ConnectedPeer& peer) { return peer.id == id; }) > 0)
        emit connectedChanged();
}

void AgentServer::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = std::move(status);
    emit statusChanged();
}

void AgentServer::setPairing(std::optional<PairingLink> pairing)
{
    if (m_pairing == pairing)
        return;
    m_pairing = std::move(pairing);
    emit pairingChanged();
}

} // namespace KivoWire

#include "AgentServer.moc"
