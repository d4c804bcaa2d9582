/*
 * Runs the phone's side of the wire: one-off pairing sessions and a reconnect loop that keeps a
 * single connection attempt alive at a time. The loop goes from startLoop() to runConnection(),
 * which creates a Connection; when its wire closes, the Connection sums up what happened in an
 * Outcome, and connectionEnded() either stops the loop or arms the retry timer that leads back to
 * runConnection(). Signals and callbacks can re-enter the client or delete objects, so state is
 * updated before they are raised and checked again afterwards. Objects whose wire is signalling
 * are freed with deleteLater().
 */
#include "KivoWire/endpoints/PhoneClient.h"

#include "KivoWire/coding/Text.h"

#include "KivoWire/coding/Uuid.h"
#include "KivoWire/transport/WireConnection.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace KivoWire {

using Clock = std::chrono::steady_clock;

// ---- Backoff ------------------------------------------------------------------------------------

std::chrono::milliseconds Backoff::delay(int attempt, double random) const
{
    // The clamp keeps the power of two bounded however long the agent stays away. With the default
    // base and cap, attempts 0 to 4 give 0.5, 1, 2, 4 and 8 seconds; attempt 5 would give 16 and
    // is cut to 10.
    const int exponent = std::clamp(attempt, 0, 30);
    const double raw = std::min(base * std::ldexp(1.0, exponent), cap);
    // Jitter comes after the cap, so the result may exceed it: with the defaults, attempt 2 and
    // random 0.5 give 2.0 * 1.1 = 2.2 s, or 2200 ms, and the longest possible delay is 12 s.
    const double seconds = raw * (1.0 + random * jitter);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(seconds * 1000.0)));
}

double Backoff::randomFraction()
{
    // A double holds every whole number up to 2^53 exactly, so neither the conversion nor the
    // division by a power of two rounds.
    constexpr std::uint64_t scale = std::uint64_t(1) << 53;
    std::uniform_int_distribution<std::uint64_t> draw(0, scale);
    return double(draw(*QRandomGenerator::system())) / double(scale);
}

// ---- PairingError -------------------------------------------------------------------------------

std::string PairingError::description() const
{
    if (const auto* r = std::get_if<refused>(&value))
        return r->reason;
    if (std::holds_alternative<closedEarly>(value))
        return "The agent closed the connection. Open a new pairing (Pair a Device in its tray menu, or nimbrel-agent pair) and try again.";
    // Only timedOut is left here; a further alternative in the variant would need its own test
    // above or it would get this text.
    return "The agent didn't answer. Check that Tailscale is on and a pairing is open (Pair a Device in its tray menu, or nimbrel-agent pair).";
}

namespace {

ControlMessage helloFrom(const QUuid& deviceID, const std::string& deviceName)
{
    return ControlMessage{ControlMessage::hello{Hello{protocolVersion, deviceID, deviceName, Hello::Role::phone}}};
}

// The identity presented along with the pre-shared key on every connection after pairing.
std::string identityOf(const QUuid& deviceID)
{
    return uuidText(deviceID);
}

// Seconds as a person reads them, always with a fraction: "15.0", "0.25".
std::string secondsText(std::chrono::milliseconds duration)
{
    QString text = QString::number(double(duration.count()) / 1000.0, 'g', 12);
    // 15000 ms prints as "15" and needs the suffix, while 250 ms already has its point. From 1e12
    // seconds the 'g' format switches to an exponent, where a suffix would garble the number.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text.toStdString();
}

// The wire gives up on its own TLS handshake only well after the caller's own limit has acted.
std::chrono::milliseconds handshakeLimit(std::chrono::milliseconds callerLimit)
{
    // A negative limit counts as zero, so the sum never drops below the wire's own default.
    // Because the caller's timer fires first, it decides how a slow handshake is reported.
    return std::max(callerLimit, std::chrono::milliseconds(0)) + WireConnection::defaultHandshakeTimeout;
}

// One pairing run over a connection of its own.
class PairingSession : public QObject {
public:
    // The session is a child of the client and dies with it, in which case `done` is never called.
    // Otherwise it deletes itself in finish().
    PairingSession(QObject* parent, const PairingLink& link, QUuid deviceID, std::string deviceName,
                   std::chrono::milliseconds limit, std::function<void(PhoneClient::PairingResult)> done)
        : QObject(parent)
        , m_link(link)
        , m_deviceID(deviceID)
        , m_deviceName(std::move(deviceName))
        , m_done(std::move(done))
        , m_timer(this)
    {
        m_wire = WireConnection::create(QString::fromStdString(link.host), link.port, link.preSharedKey(),
                                        handshakeLimit(limit));
        // The signals are connected before start(), so none of them can be missed. A grant and a
        // closed wire both lead to finish().
        QObject::connect(m_wire.get(), &WireConnection::ready, this, &PairingSession::onReady);
        QObject::connect(m_wire.get(), &WireConnection::frame, this, &PairingSession::onFrame);
        QObject::connect(m_wire.get(), &WireConnection::closed, this, [this] { finish(std::nullopt); });
        m_timer.setSingleShot(true);
        m_timer.setInterval(std::max(limit, std::chrono::milliseconds(0)));
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            // Set before closing, because finish() is reached through the closed signal and reads
            // this flag to tell a timeout from an early close.
            m_timerFired = true;
            m_wire->close();
        });
    }

    void start()
    {
        // The timer starts first, so the limit covers connecting, the handshake and the wait for
        // the grant together.
        m_timer.start();
        m_wire->start();
    }

private:
    void onReady()
    {
        m_wire->send(helloFrom(m_deviceID, m_deviceName));
        m_wire->send(ControlMessage{ControlMessage::pairRequest{PairRequest{m_deviceID, m_deviceName}}});
    }

    void onFrame(const Frame& frame)
    {
        if (frame.channel != Channel::control)
            return;
        // A control message that cannot be decoded is skipped; the session keeps waiting and the
        // timer still bounds it.
        const auto message = decodeMessage<ControlMessage>(frame);
        if (!message)
            return;
        if (const auto* granted = std::get_if<ControlMessage::paired>(&message->value)) {
            const PairGrant& grant = granted->_0;
            // The host is the one that worked for pairing, but the port comes from the grant:
            // later connections go to the main listener, not to the invitation's port.
            return finish(PairedAgent{grant.agentID, grant.agentName, m_link.host, grant.port, grant.key});
        }
        // A goodbye is only remembered here. The result is decided when the connection ends, so a
        // later goodbye replaces this reason.
        if (const auto* goodbye = std::get_if<ControlMessage::goodbye>(&message->value))
            m_goodbyeReason = goodbye->reason;
    }

    void finish(std::optional<PairedAgent> agent)
    {
        // Closing the wire below may bring the closed signal straight back into this method, so
        // the flag is set before the close and `done` runs at most once.
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        m_wire->close();
        QObject::disconnect(m_wire.get(), nullptr, this, nullptr);

        // The order of these tests sets the precedence: a grant wins over everything, and a
        // goodbye followed by the time limit is reported as refused, not as timedOut.
        PhoneClient::PairingResult result = [&]() -> PhoneClient::PairingResult {
            if (agent)
                return std::move(*agent);
            if (m_goodbyeReason)
                return std::unexpected(PairingError{PairingError::refused{*m_goodbyeReason}});
            if (m_timerFired)
                return std::unexpected(PairingError{PairingError::timedOut{}});
            return std::unexpected(PairingError{PairingError::closedEarly{}});
        }();
        // The callback is moved out and run last because it may destroy the client, and this
        // session with it. No member may be touched after the call.
        auto done = std::move(m_done);
        // The wire goes with this object, after the signal that got us here has returned.
        deleteLater();
        if (done)
            done(std::move(result));
    }

    PairingLink m_link;
    QUuid m_deviceID;
    std::string m_deviceName;
    std::function<void(PhoneClient::PairingResult)> m_done;
    std::shared_ptr<WireConnection> m_wire;
    QTimer m_timer;
    std::optional<std::string> m_goodbyeReason;
    bool m_timerFired = false;
    bool m_finished = false;
};

} // namespace

// ---- One connection -----------------------------------------------------------------------------

struct PhoneClient::Outcome {
    std::optional<std::string> refusedReason; // set: the agent turned the phone away
    // The agent's hello was seen, not merely a finished TLS handshake. This is what resets the
    // backoff.
    bool wasConnected = false;
    std::optional<std::string> error;
    bool closedByAgent = false;
};

// One attempt: the wire, its connect timer, the pinger and the pings in flight. Owned by the
// client while it runs; reports its end to the client once and is then deleted.
class PhoneClient::Connection : public QObject {
public:
    // The agent is copied, so the attempt keeps its address and key even if the client is given
    // another agent meanwhile.
    Connection(PhoneClient& client, const PairedAgent& agent)
        : QObject(&client)
        , m_client(client)
        , m_agent(agent)
        , m_connectTimer(this)
        , m_pinger(this)
    {
        const auto connectTimeout = client.m_connectTimeout;
        wire = WireConnection::create(QString::fromStdString(agent.host), agent.port,
                                      PreSharedKey{identityOf(client.m_deviceID), agent.key},
                                      handshakeLimit(connectTimeout));
        QObject::connect(wire.get(), &WireConnection::ready, this, &Connection::onReady);
        QObject::connect(wire.get(), &WireConnection::frame, this, &Connection::onFrame);
        QObject::connect(wire.get(), &WireConnection::closed, this, &Connection::onClosed);

        m_connectTimer.setSingleShot(true);
        m_connectTimer.setInterval(std::max(connectTimeout, std::chrono::milliseconds(0)));
        // A timeout only closes the wire; onClosed() then reports the end, so it takes the same
        // path to a retry as a dropped connection.
        QObject::connect(&m_connectTimer, &QTimer::timeout, this, [this] { wire->close(); });
        // Single shot: ping() re-arms it after each ping, so the pinging ends by itself once
        // ping() gives up on the agent.
        m_pinger.setSingleShot(true);
        QObject::connect(&m_pinger, &QTimer::timeout, this, &Connection::ping);
    }

    ~Connection() override
    {
        if (wire)
            wire->close();
    }

    void start()
    {
        m_lastHeard = Clock::now();
        // Runs until the agent's hello arrives, so an agent that completes TLS and then stays
        // silent is also given up on.
        m_connectTimer.start();
        wire->start();
    }

    // The loop no longer wants this attempt: close it and report nothing.
    void abandon()
    {
        // An observer may call this from inside onFrame(), so m_ended tells the handler still on
        // the stack to stop, and deletion is put off until that handler has returned.
        m_ended = true;
        m_connectTimer.stop();
        m_pinger.stop();
        QObject::disconnect(wire.get(), nullptr, this, nullptr);
        wire->close();
        deleteLater();
    }

    // Public because PhoneClient::send() writes service frames straight to it.
    std::shared_ptr<WireConnection> wire;

private:
    void onReady()
    {
        wire->send(helloFrom(m_client.m_deviceID, m_client.m_deviceName));
    }

    void onFrame(const Frame& frame)
    {
        if (m_ended)
            return;
        if (frame.channel != Channel::control) {
            // Service frames that arrive before the agent's hello are dropped: the client is not
            // yet connected as far as its observers know.
            if (m_helloSeen && m_client.onFrame)
                m_client.onFrame(frame);
            return;
        }
        const auto message = decodeMessage<ControlMessage>(frame);
        if (!message)
            return;
        if (const auto* hello = std::get_if<ControlMessage::hello>(&message->value)) {
            // A hello with another role is ignored and leaves the connect timer running.
            if (hello->_0.role != Hello::Role::agent)
                return;
            m_lastHeard = Clock::now();
            // A repeated hello only counts as hearing from the agent.
            if (m_helloSeen)
                return;
            m_helloSeen = true;
            m_connectTimer.stop();
            // Copied once per connection, so changed settings take effect with the next one.
            m_pingInterval = m_client.m_pingInterval;
            m_pongTimeout = m_client.m_pongTimeout;
            m_pinger.start(std::max(m_pingInterval, std::chrono::milliseconds(0)));

            // Each call below can run outside code that abandons this attempt or deletes it.
            // `client` is a local reference so that it can be used without reading a member; if
            // the client itself is deleted, this child goes too and `self` becomes null.
            QPointer self(this);
            PhoneClient& client = m_client;
            client.setState(State{State::connected{}});
            if (!self || m_ended)
                return;
            client.say("Connected to " + Text::visibleControls(m_agent.name));
            if (!self || m_ended)
                return;
            if (client.onConnected)
                client.onConnected();
        } else if (const auto* goodbye = std::get_if<ControlMessage::goodbye>(&message->value)) {
            m_goodbyeReason = goodbye->reason;
        } else if (const auto* pong = std::get_if<ControlMessage::pong>(&message->value)) {
            const auto now = Clock::now();
            // Even a pong with an unknown id proves the agent is alive, though it yields no round
            // trip. Service frames do not move m_lastHeard.
            m_lastHeard = now;
            const auto sent = m_inFlight.find(pong->id);
            if (sent == m_inFlight.end())
                return;
            const std::chrono::nanoseconds roundTrip = now - sent->second;
            m_inFlight.erase(sent);
            QPointer self(this);
            m_client.setRoundTrip(roundTrip);
            if (self && !m_ended)
                emit m_client.pongReceived(pong->id, roundTrip);
        }
    }

    void ping()
    {
        if (m_ended)
            return;
        // Silence is checked only when the pinger fires, so it is noticed up to about one interval
        // late: with 5000 and 15000 ms, an agent silent since its hello is given up on after
        // roughly 15 to 20 seconds.
        if (Clock::now() - m_lastHeard > m_pongTimeout) {
            m_client.say("No answer for " + secondsText(m_pongTimeout) + " seconds; reconnecting");
            // Set before closing so that onClosed() does not blame the agent for this close.
            m_closedHere = true;
            wire->close();
            return;
        }
        sendPing();
        m_pinger.start(std::max(m_pingInterval, std::chrono::milliseconds(0)));
    }

public:
    // Shared by the pinger and PhoneClient::ping(), so both draw ids from one counter. Ids restart
    // at 1 with each connection and are unique only within it.
    std::optional<std::uint64_t> sendPing()
    {
        if (m_ended || !m_helloSeen)
            return std::nullopt;
        const std::uint64_t id = m_nextPingId++;
        // The time is stored before sending, so the pong finds its entry. An unanswered ping keeps
        // its entry until this object goes.
        m_inFlight[id] = Clock::now();
        wire->send(ControlMessage{ControlMessage::ping{id}});
        return id;
    }

private:

    void onClosed(const std::optional<WireError>& error)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_connectTimer.stop();
        m_pinger.stop();
        Outcome outcome;
        // Before the agent's hello any goodbye is a refusal; afterwards only one containing
        // "removed" is. A goodbye of "restarting" on a working connection therefore becomes the
        // error text and a retry follows.
        if (m_goodbyeReason && (!m_helloSeen || m_goodbyeReason->find("removed") != std::string::npos)) {
            outcome.refusedReason = m_goodbyeReason;
        } else {
            outcome.wasConnected = m_helloSeen;
            // The agent's own words take precedence over the wire's error.
            outcome.error = m_goodbyeReason ? m_goodbyeReason
                                            : (error ? std::optional(error->description()) : std::nullopt);
            outcome.closedByAgent = m_helloSeen && !outcome.error && !m_closedHere;
        }
        PhoneClient& client = m_client;
        // Cleared before reporting, because an observer may restart the loop and runConnection()
        // refuses to start while an attempt is set.
        client.m_connection = nullptr;
        // The wire goes with this object, after the signal that got us here has returned.
        deleteLater();
        client.connectionEnded(outcome);
    }

    PhoneClient& m_client;
    PairedAgent m_agent;
    QTimer m_connectTimer;
    QTimer m_pinger;
    std::chrono::milliseconds m_pingInterval{0};
    std::chrono::milliseconds m_pongTimeout{0};
    // Send times of pings still waiting for their pong, by id.
    std::map<std::uint64_t, Clock::time_point> m_inFlight;
    Clock::time_point m_lastHeard;
    std::uint64_t m_nextPingId = 1;
    bool m_helloSeen = false;
    bool m_ended = false;
    bool m_closedHere = false; // this side gave up on the agent
    std::optional<std::string> m_goodbyeReason;
};

// ---- PhoneClient --------------------------------------------------------------------------------

PhoneClient::PhoneClient(QUuid deviceID, std::string deviceName, QObject* parent)
    : QObject(parent)
    , m_deviceID(deviceID)
    , m_deviceName(std::move(deviceName))
    , m_retryTimer(this)
{
    m_retryTimer.setSingleShot(true);
    QObject::connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_looping)
            runConnection();
    });
}

PhoneClient::~PhoneClient()
{
    // Deleted at once instead of waiting for deleteLater(), since the attempt holds a reference to
    // this client and must not outlive its members.
    if (m_connection) {
        m_connection->abandon();
        delete m_connection;
        m_connection = nullptr;
    }
}

void PhoneClient::setState(State state)
{
    // An unchanged value raises no signal, here and in the two setters below. The new value is
    // stored before the signal, so observers read the current one.
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

void PhoneClient::setAgent(std::optional<PairedAgent> agent)
{
    if (agent == m_agent)
        return;
    m_agent = std::move(agent);
    emit agentChanged();
}

void PhoneClient::setRoundTrip(std::optional<std::chrono::nanoseconds> roundTrip)
{
    if (roundTrip == m_roundTrip)
        return;
    m_roundTrip = roundTrip;
    emit roundTripChanged();
}

void PhoneClient::pair(const PairingLink& link, std::chrono::milliseconds timeLimit,
                       std::function<void(PairingResult)> done)
{
    // Nothing keeps the pointer: the session is owned as a child and frees itself, so several
    // pairings can run side by side.
    auto* session = new PairingSession(this, link, m_deviceID, m_deviceName, timeLimit, std::move(done));
    session->start();
}

void PhoneClient::connect(const PairedAgent& agent)
{
    // The in-app peer must go first, or send() would keep choosing it over the new connection. The
    // agent is set before startLoop(), which copies it.
    m_localPeer = {};
    setAgent(agent);
    startLoop();
}

void PhoneClient::resume()
{
    if (isLocal() || m_state.is<State::connecting>() || m_state.is<State::connected>())
        return;
    // Idle is also the state before any agent is known, and then there is nothing to try. From
    // waiting or refused the loop restarts with the attempt count at zero.
    if (m_state.is<State::idle>() && !m_agent)
        return;
    startLoop();
}

void PhoneClient::disconnect()
{
    m_localPeer = {};
    cancelLoop();
    setState(State{State::idle{}});
    setRoundTrip(std::nullopt);
}

void PhoneClient::send(const Frame& frame)
{
    if (!m_state.is<State::connected>())
        return;
    if (m_localPeer)
        m_localPeer(frame);
    else if (m_connection)
        m_connection->wire->send(frame);
}

std::optional<std::uint64_t> PhoneClient::ping()
{
    if (!m_state.is<State::connected>() || m_localPeer || !m_connection)
        return std::nullopt;
    return m_connection->sendPing();
}

void PhoneClient::connectLocal(const PairedAgent& agent, FrameCallback peer)
{
    // Ends any network loop and passes through idle, so observers see a fresh change to connected
    // even when another in-app agent was attached.
    disconnect();
    setAgent(agent);
    // Set before the state changes, so an observer of connected can already send.
    m_localPeer = std::move(peer);
    setState(State{State::connected{}});
    say("Connected to " + Text::visibleControls(agent.name) + " (in the app)");
    if (onConnected)
        onConnected();
}

void PhoneClient::receiveLocal(const Frame& frame)
{
    // Control frames are held back just as on a network connection, where they never reach
    // onFrame.
    if (!isLocal() || !m_state.is<State::connected>() || frame.channel == Channel::control)
        return;
    if (onFrame)
        onFrame(frame);
}

void PhoneClient::startLoop()
{
    if (!m_agent)
        return;
    // Ends the running attempt or pending retry first, so two attempts never run at once.
    cancelLoop();
    m_looping = true;
    m_loopAgent = *m_agent;
    m_attempt = 0;
    runConnection();
}

void PhoneClient::cancelLoop()
{
    m_looping = false;
    m_retryTimer.stop();
    // The member is emptied before the attempt is abandoned, and an abandoned attempt never calls
    // connectionEnded(), so no retry follows.
    if (auto* connection = std::exchange(m_connection, nullptr))
        connection->abandon();
}

void PhoneClient::runConnection()
{
    setState(State{State::connecting{}});
    // Someone watching the state may have stopped or restarted the loop meanwhile.
    if (!m_looping || m_connection)
        return;
    m_connection = new Connection(*this, m_loopAgent);
    m_connection->start();
}

void PhoneClient::connectionEnded(const Outcome& outcome)
{
    if (!m_looping)
        return;
    if (outcome.refusedReason) {
        // The loop is stopped before the state is announced, so an observer that calls resume()
        // starts a new loop that is not switched off again here.
        m_looping = false;
        setState(State{State::refused{*outcome.refusedReason}});
        say("Refused: " + Text::visibleControls(*outcome.refusedReason));
        return;
    }
    // A connection that worked starts the backoff over. With the defaults the next wait is 0.5 to
    // 0.6 s; if that attempt fails before a hello, the following one is 1.0 to 1.2 s.
    if (outcome.wasConnected)
        m_attempt = 0;
    const auto delay = m_backoff.delay(m_attempt, Backoff::randomFraction());
    ++m_attempt;
    // Arm the retry before telling anyone, so that an observer that stops the loop also stops it.
    m_retryTimer.start(delay);
    setState(State{State::waiting{std::chrono::system_clock::now() + delay, outcome.error, outcome.closedByAgent}});
    // The last round trip belongs to the ended connection. If an observer called disconnect(), it
    // has already been cleared.
    if (m_looping)
        setRoundTrip(std::nullopt);
}

} // namespace KivoWire
