/*
 * Listens for phones over TCP, admits paired ones and pairs new ones. Listeners live on their own
 * thread, while sessions and device lists are handled on the server's. A descriptor travels by
 * signal to accept, which checks the address and builds a session; its frames then pass through
 * handleFrame to handleControl, where a hello registers the device and a pair request adds one. A
 * listener's keys are fixed when it is built, so a change to m_devices reaches new handshakes only
 * after start has replaced the main listener. start and stop take turns through m_turn; pairing
 * listeners do not.
 */
#include "AgentServer.h"

#include "PeerAddress.h"
#include "SecureTransport.h"
#include "Uuid.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QPromise>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace KivoWire {

namespace detail {

// A TCP listener living on the listener thread. Each accepted descriptor is handed to the server,
// on the server's thread, together with the keys this listener was built with.
class Listener : public QTcpServer {
    Q_OBJECT

public:
    Listener(SecureTransport::Parameters parameters, bool pairing)
        : parameters(std::move(parameters)), pairing(pairing)
    {
    }

    const SecureTransport::Parameters parameters;
    const bool pairing;

signals:
    void accepted(qintptr descriptor);

protected:
    // Without this override QTcpServer would make a QTcpSocket on the listener thread; this way
    // the descriptor stays raw until the server's thread takes it.
    void incomingConnection(qintptr descriptor) override { emit accepted(descriptor); }
};

// start and stop both replace the main listener; they take turns, in order of arrival.
class ListenerTurn : public QObject {
    Q_OBJECT

public:
    // True from a successful takeListenerTurn until the holder clears it and then emits freed.
    // Both are needed: without the signal, waiters would sleep on.
    bool busy = false;

signals:
    void freed();
};

} // namespace detail

namespace {

// Runs `work` on the thread of `target` and gives its result back as a future.
template <class Work>
auto runOn(QObject* target, Work work) -> QFuture<std::invoke_result_t<Work>>
{
    using Result = std::invoke_result_t<Work>;
    // QPromise can only be moved, so a shared pointer carries it into the call and keeps it alive
    // until the work has run.
    auto promise = std::make_shared<QPromise<Result>>();
    auto future = promise->future();
    promise->start();
    // The call is queued when `target` lives on another thread. If `target` is destroyed first,
    // the work never runs and the dropped promise cancels the future.
    QMetaObject::invokeMethod(target, [promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// Plain values to carry off the listener thread, so that the socket itself is asked only there.
// The port is set only on success, the error only on failure.
struct ListenResult {
    bool ok = false;
    std::uint16_t port = 0;
    QString error;
};

} // namespace

// The connection loop's state for one accepted connection.
struct AgentServer::Session {
    std::shared_ptr<WireConnection> wire;
    bool pairing = false;
    // Empty until a hello has been accepted, and for good on a pairing connection.
    std::shared_ptr<PeerLink> link;
    std::optional<QUuid> deviceID;
};

// Starts the listener thread but opens no port; that waits for start or openPairing.
AgentServer::AgentServer(QUuid agentID, std::string agentName, std::uint16_t requestedPort,
                         std::vector<PairedDevice> devices, std::chrono::milliseconds handshakeTimeout, QObject* parent)
    : QObject(parent)
    , m_agentID(agentID)
    , m_agentName(std::move(agentName))
    , m_requestedPort(requestedPort)
    , m_handshakeTimeout(handshakeTimeout)
    , m_devices(std::move(devices))
    , m_listenerThread(new QThread(this))
    , m_turn(new detail::ListenerTurn)
{
    m_turn->setParent(this);
    m_listenerThread->setObjectName("mackivo.agent.listener");
    m_listenerThread->start();
}

AgentServer::~AgentServer()
{
    // Each listener is deleted on the thread it lives on. The blocking call needs that thread's
    // event loop, so this comes before quit.
    for (auto* listener : {m_mainListener, m_pairingListener}) {
        if (listener)
            QMetaObject::invokeMethod(listener, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
    }
    m_listenerThread->quit();
    m_listenerThread->wait();
    for (auto& [id, wire] : m_wires)
        wire->close();
}

// The port being listened on now, unlike m_boundPort, which keeps its value through a stop.
std::optional<std::uint16_t> AgentServer::listeningPort() const
{
    if (const auto* listening = std::get_if<Status::listening>(&m_status.value))
        return listening->port;
    return std::nullopt;
}

detail::Listener* AgentServer::makeListener(std::vector<PreSharedKey> keys, bool pairing)
{
    auto* listener = new detail::Listener(SecureTransport::parameters(std::move(keys)), pairing);
    // Accepting happens on the server's thread; the listener thread only hands the descriptor over.
    // The lambda keeps its own copy of the keys: the listener may be gone by the time it runs.
    connect(listener, &detail::Listener::accepted, this,
            [this, parameters = listener->parameters, pairing](qintptr descriptor) { accept(descriptor, parameters, pairing); });
    // The listener was made without a parent because a QObject with one cannot change threads. It
    // must therefore be deleted explicitly, by cancelAndWait or the destructor.
    listener->moveToThread(m_listenerThread);
    return listener;
}

// Binds on the listener thread, where the socket has to live. Port 0 lets the system choose, so
// the port returned is read back from the socket.
QCoro::Task<std::expected<std::uint16_t, AgentServer::Error>> AgentServer::listen(detail::Listener* listener,
                                                                                 std::uint16_t port)
{
    const ListenResult result = co_await runOn(listener, [listener, port] {
        // Dual stack: IPv4 peers arrive as mapped IPv6 addresses, which the address rules understand.
        if (!listener->listen(QHostAddress::Any, port))
            return ListenResult{false, 0, listener->errorString()};
        return ListenResult{true, listener->serverPort(), {}};
    });
    if (!result.ok)
        co_return std::unexpected(Error{result.error.toStdString()});
    co_return result.port;
}

// Finishes once the port is closed, so that a successor can bind the same one. Callers clear the
// member that held the listener first, because deleteLater frees it soon after.
QCoro::Task<> AgentServer::cancelAndWait(detail::Listener* listener)
{
    co_await runOn(listener, [listener] {
        listener->close();
        listener->deleteLater();
        return true;
    });
}

// Replaces the main listener with one that knows the current devices' keys. It serves the first
// start as well as a restart after a change of devices, and leaves existing connections alone.
QCoro::Task<std::expected<void, AgentServer::Error>> AgentServer::start()
{
    // The server may be destroyed during a wait; this pointer then turns null, and is tested
    // before the members are used again.
    QPointer self(this);
    if (!co_await takeListenerTurn())
        co_return std::unexpected(Error{"The server is gone"});
    // Gives the turn back on every return below, failures included. It watches the turn object
    // itself, since the server may be gone by then.
    const auto done = qScopeGuard([turn = QPointer(m_turn)] {
        if (turn) {
            turn->busy = false;
            emit turn->freed();
        }
    });

    if (auto* old = std::exchange(m_mainListener, nullptr))
        co_await cancelAndWait(old);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});

    // A port once bound is asked for again. If 0 was requested and the first start got 50123,
    // later starts ask for 50123, the port that phones paired meanwhile were told.
    const std::uint16_t port = m_boundPort.value_or(m_requestedPort);
    // The devices are read only after the waits above, so that changes made during them are
    // included.
    std::vector<PreSharedKey> keys;
    keys.reserve(m_devices.size());
    for (const auto& device : m_devices)
        keys.push_back(PreSharedKey{uuidText(device.id), device.key});
    auto* listener = makeListener(std::move(keys), false);
    m_mainListener = listener;

    const auto ready = co_await listen(listener, port);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});
    if (!ready) {
        if (m_mainListener == listener) {
            // Cleared before the wait, so that the destructor cannot delete a listener that is
            // already being disposed of.
            m_mainListener = nullptr;
            co_await cancelAndWait(listener);
        }
        if (self)
            setStatus(Status{Status::failed{ready.error().message}});
        co_return std::unexpected(ready.error());
    }
    m_boundPort = *ready;
    setStatus(Status{Status::listening{*ready}});
    log(QStringLiteral("Listening on port %1 for %2 paired device(s)").arg(*ready).arg(m_devices.size()));
    co_return {};
}

// Withdraws the invitation and says goodbye to the devices at once; only closing the main listener
// waits for a turn. A start already under way finishes first, and its listener is then closed
// here.
QCoro::Task<> AgentServer::stop()
{
    QPointer self(this);
    closePairing();
    for (auto& [id, wire] : m_wires)
        wire->goodbye(Goodbye::agentStopped);
    if (!co_await takeListenerTurn())
        co_return;
    if (auto* old = std::exchange(m_mainListener, nullptr))
        co_await cancelAndWait(old);
    // No turn has to be given back here: the turn object is the server's child and went with it.
    if (!self)
        co_return;
    setStatus(Status{Status::stopped{}});
    m_turn->busy = false;
    emit m_turn->freed();
}

QCoro::Task<bool> AgentServer::takeListenerTurn()
{
    QPointer turn(m_turn);
    // Tested again after each wake-up, because another waiter may have taken the turn first.
    while (turn && turn->busy)
        co_await qCoro(turn.data(), &detail::ListenerTurn::freed);
    // False tells the caller that the turn object, and with it the server, is gone.
    if (!turn)
        co_return false;
    turn->busy = true;
    co_return true;
}

// The task goes on by itself when its handle is dropped, so the listener is still closed and
// deleted.
void AgentServer::dropPairingListener()
{
    if (auto* old = std::exchange(m_pairingListener, nullptr))
        cancelAndWait(old); // nothing waits for it: the invitation is gone at once
}

void AgentServer::closePairing()
{
    dropPairingListener();
    setPairing(std::nullopt);
}

QCoro::Task<std::expected<PairingLink, AgentServer::Error>> AgentServer::openPairing(std::string host)
{
    QPointer self(this);
    closePairing();

    // The same secret becomes the listener's only key and part of the link, which lets a phone
    // holding the link complete the handshake.
    const QByteArray secret = SecureTransport::makeKey();
    auto* listener = makeListener({PreSharedKey{PairingLink::pskIdentity, secret}}, true);
    m_pairingListener = listener;

    const auto ready = co_await listen(listener, 0);
    if (!self)
        co_return std::unexpected(Error{"The server is gone"});
    // A closePairing or another openPairing during the wait has changed the member and already
    // disposed of this listener, so it must not be dropped a second time.
    if (m_pairingListener != listener) {
        // Replaced or withdrawn while it was starting.
        co_return std::unexpected(Error{"The invitation was withdrawn"});
    }
    if (!ready) {
        dropPairingListener();
        co_return std::unexpected(ready.error());
    }
    // Built only now, because the port is unknown until the listener is bound.
    PairingLink link{std::move(host), *ready, m_agentID, m_agentName, secret};
    setPairing(link);
    log(QStringLiteral("Pairing open on port %1").arg(*ready));
    co_return link;
}

// The result is that of the restart alone: the device stays removed even when listening again
// fails.
QCoro::Task<std::expected<void, AgentServer::Error>> AgentServer::removeDevice(QUuid id)
{
    std::erase_if(m_devices, [&](const PairedDevice& device) { return device.id == id; });
    // The entry in m_wires stays until the connection closes and `ended` erases it.
    if (const auto found = m_wires.find(id); found != m_wires.end())
        found->second->goodbye(Goodbye::removed);
    emit devicesChanged();
    if (onDevicesChanged)
        onDevicesChanged(m_devices);
    co_return co_await start();
}

// Merges by id, and a device already known keeps its present key and name. With B and C known,
// restoring A and B adds only A and gives A, B, C.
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
    // Both are asked because the member is briefly null during a restart, while the status still
    // says listening. A server not yet started needs nothing: start will read the list.
    if (m_mainListener || listeningPort())
        restartInBackground();
}

void AgentServer::accept(qintptr descriptor, const SecureTransport::Parameters& parameters, bool pairing)
{
    auto wire = WireConnection::create(descriptor, parameters);
    const auto host = wire->remoteHost();
    // An address that cannot be determined is refused as well.
    if (!host || !PeerAddress::isAllowedPeer(host->toStdString())) {
        log(QStringLiteral("Refused %1: not Tailscale or this Mac").arg(host.value_or(QStringLiteral("unknown address"))));
        wire->close();
        return;
    }

    // The connections below hold the session, the session holds the wire, and the wire holds the
    // connections. Only the disconnect in `ended` breaks this circle.
    auto session = std::make_shared<Session>();
    session->wire = wire;
    session->pairing = pairing;
    // The session lives as long as these connections; the closed handler cuts them.
    connect(wire.get(), &WireConnection::frame, this, [this, session](const Frame& frame) { handleFrame(session, frame); });
    connect(wire.get(), &WireConnection::closed, this, [this, session] { ended(session); });
    // Started after both handlers are connected, so that no early frame or close is missed.
    wire->start();

    // Every connection has a while to identify itself as a paired device; pairing connections never
    // do, so they end at the latest when it runs out.
    QTimer::singleShot(m_handshakeTimeout, this, [this, weak = std::weak_ptr<WireConnection>(wire)] {
        // The timer holds the wire weakly, so a connection that ended earlier is not kept alive
        // until the time runs out.
        const auto wire = weak.lock();
        if (!wire)
            return;
        const bool identified = std::ranges::any_of(m_wires, [&](const auto& entry) { return entry.second == wire; });
        if (!identified)
            wire->close();
    });
}

void AgentServer::handleFrame(const std::shared_ptr<Session>& session, const Frame& frame)
{
    if (frame.channel != Channel::control) {
        // Frames that come before an accepted hello have no link to be delivered under, and are
        // dropped.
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
        // The answer goes out before the device is looked up, so a pairing phone learns the
        // agent's id and name too.
        wire.send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, m_agentID, m_agentName, Hello::Role::agent}}});
        if (session->pairing)
            return;

        // The hello must name the device whose key this connection's handshake used.
        const auto device = std::ranges::find_if(m_devices, [&](const PairedDevice& d) { return d.id == theirs.deviceID; });
        // A device removed since its handshake fails the first test, although the listener still
        // knew its key.
        if (device == m_devices.end() || wire.pskIdentity() != uuidText(theirs.deviceID)) {
            wire.goodbye(Goodbye::notPaired);
            return;
        }
        // Copies, because a slot of connectedChanged that alters m_devices would invalidate the
        // iterator.
        const QUuid id = device->id;
        const std::string name = device->name;
        session->link = std::make_shared<PeerLink>(id, name, session->wire);
        if (const auto previous = m_wires.find(id); previous != m_wires.end())
            previous->second->close(); // an older connection of this device, or this one saying hello again
        // From here the entry belongs to the new wire. When an older one reports its close later,
        // `ended` finds a different wire and leaves the entry alone.
        m_wires[id] = session->wire;
        std::erase_if(m_connected, [&](const ConnectedPeer& peer) { return peer.id == id; });
        m_connected.push_back(ConnectedPeer{id, name, Date::now()});
        emit connectedChanged();
        log(QString::fromStdString(name) + " connected from " + wire.remoteHost().value_or(QStringLiteral("?")));
        session->deviceID = id;
    } else if (const auto* request = std::get_if<ControlMessage::pairRequest>(&message.value)) {
        // A pair request on an ordinary connection is ignored.
        if (session->pairing)
            pair(session, request->_0);
    } else if (const auto* ping = std::get_if<ControlMessage::ping>(&message.value)) {
        // Answered on any connection, even before a hello, with the id of the ping.
        wire.send(ControlMessage{ControlMessage::pong{ping->id}});
    }
    // paired, goodbye and pong mean nothing to the agent.
}

void AgentServer::pair(const std::shared_ptr<Session>& session, const PairRequest& request)
{
    PairedDevice device{request.deviceID, request.deviceName, SecureTransport::makeKey(), Date::now()};
    // A phone that pairs again replaces its earlier entry, and its earlier key stops working for
    // new connections once the listener is rebuilt.
    std::erase_if(m_devices, [&](const PairedDevice& d) { return d.id == device.id; });
    m_devices.push_back(device);
    emit devicesChanged();
    // The device is handed on before the grant is sent, so the phone gets no key that the agent
    // has not yet recorded.
    if (onDevicesChanged)
        onDevicesChanged(m_devices);

    session->wire->send(ControlMessage{ControlMessage::paired{
        PairGrant{m_agentID, m_agentName, m_boundPort.value_or(m_requestedPort), device.key}}});
    session->wire->goodbye(Goodbye::paired);
    // This drops the listener and the link only; the session's own wire is not closed by it.
    closePairing();
    log(QString::fromStdString("Paired with " + request.deviceName));
    restartInBackground();
}

// The server is passed as a parameter, not captured: a coroutine keeps its parameters, while
// captures would die with the lambda at the end of the statement.
void AgentServer::restartInBackground()
{
    // The main listener is rebuilt so that the new key is accepted; a failure shows in `status`.
    [](QPointer<AgentServer> self) -> QCoro::Task<> {
        if (self)
            co_await self->start();
    }(this);
}

// Taken by value, so that this reference keeps the session valid while the connections holding the
// others are cut.
void AgentServer::ended(std::shared_ptr<Session> session)
{
    // Cutting the connections releases the session (and with it the wire) once this returns.
    disconnect(session->wire.get(), nullptr, this, nullptr);
    if (session->link && onPeerGone)
        onPeerGone(session->link);
    if (session->deviceID) {
        const auto current = m_wires.find(*session->deviceID);
        // If the device has reconnected meanwhile, the entry holds the newer wire, and the device
        // stays listed as connected.
        if (current != m_wires.end() && current->second == session->wire) {
            m_wires.erase(current);
            removeConnected(*session->deviceID);
            log(QStringLiteral("Device disconnected"));
        }
    }
}

void AgentServer::removeConnected(const QUuid& id)
{
    if (std::erase_if(m_connected, [&](const ConnectedPeer& peer) { return peer.id == id; }) > 0)
        emit connectedChanged();
}

void AgentServer::setStatus(Status status)
{
    // A restart that gets the same port again sets an equal status, and so emits nothing.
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
