#pragma once

#include "KivoWire/coding/Channel.h"
#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/pairing/PairingLink.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace KivoWire {

// How long to wait before the next reconnect attempt: doubling from `base` up to `cap`, then
// stretched by up to `jitter` so that many phones do not come back in step.
struct Backoff {
    double base = 0.5;    // seconds before the first retry
    double cap = 10.0;    // longest delay before jitter, in seconds
    double jitter = 0.2;  // the delay grows by up to this fraction

    // The delay before attempt `attempt` (from 0) for a random number in [0, 1]:
    // min(base * 2^min(attempt, 30), cap) * (1 + random * jitter), in whole milliseconds (cut
    // toward zero). A negative attempt counts as 0.
    std::chrono::milliseconds delay(int attempt, double random) const;

    // A random number uniform over [0, 1] with both ends included: a whole number from 0 to 2^53
    // (inclusive) from the system's securely seeded generator, divided by 2^53.
    static double randomFraction();

    bool operator==(const Backoff&) const = default;
};

// What a phone keeps about an agent after pairing. Stored by the application as JSON with the
// members "id", "name", "host", "port", "key". The key is the device's secret: never log or print it.
struct PairedAgent {
    QUuid id;            // the agent's identity
    std::string name;    // the agent's display name
    std::string host;    // the address from the pairing link
    std::uint16_t port = 0; // the agent's main listener
    QByteArray key;      // this phone's pre-shared key for every later connection

    KIVO_FIELDS(PairedAgent, id, name, host, port, key)
};

// Why pairing failed.
struct PairingError {
    struct refused { std::string reason; bool operator==(const refused&) const = default; };
    struct closedEarly { bool operator==(const closedEarly&) const = default; };
    struct timedOut { bool operator==(const timedOut&) const = default; };

    std::variant<refused, closedEarly, timedOut> value;

    // The text to show: the agent's own reason when it refused.
    std::string description() const;
    bool operator==(const PairingError&) const = default;
};

// The phone's end of the protocol: pairs with an agent from a pairing link, then keeps one
// connection to it alive. It says hello, pings the agent and measures the round trip, hands every
// service frame to onFrame, and when the connection drops it waits (see Backoff) and tries again.
// A goodbye that turns the phone away (before the agent's hello, or one saying the device was
// "removed") stops the retries. It can instead be attached to an agent living in the same
// application (connectLocal), whose frames go through callbacks.
//
// Lives on the main thread; every member, callback and signal belongs to it.
class PhoneClient : public QObject {
    Q_OBJECT

public:
    struct State {
        // Between attempts; the next one starts at retryAt. closedByAgent: the agent ended a working
        // connection without a goodbye and without an error (it took a newer connection of this
        // device in its place, or it went away).
        struct waiting {
            std::chrono::system_clock::time_point retryAt;
            std::optional<std::string> lastError;
            bool closedByAgent = false;
            bool operator==(const waiting&) const = default;
        };
        // The agent turned this phone away; no more attempts until resume or connect.
        struct refused { std::string reason; bool operator==(const refused&) const = default; };
        // Not connected and not trying.
        struct idle { bool operator==(const idle&) const = default; };
        // An attempt is running.
        struct connecting { bool operator==(const connecting&) const = default; };
        // The agent answered the hello; frames flow.
        struct connected { bool operator==(const connected&) const = default; };

        std::variant<waiting, refused, idle, connecting, connected> value;

        template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
        bool operator==(const State&) const = default;
    };

    using PairingResult = std::expected<PairedAgent, PairingError>;
    using FrameCallback = std::function<void(const Frame&)>;

    static constexpr std::chrono::milliseconds defaultPingInterval{5000};
    static constexpr std::chrono::milliseconds defaultPongTimeout{15000};
    static constexpr std::chrono::milliseconds defaultConnectTimeout{8000};

    PhoneClient(QUuid deviceID, std::string deviceName, QObject* parent = nullptr);
    ~PhoneClient() override;

    QUuid deviceID() const { return m_deviceID; }
    const std::string& deviceName() const { return m_deviceName; }

    const State& state() const { return m_state; }
    const std::optional<PairedAgent>& agent() const { return m_agent; }
    // The last measured ping round trip; cleared while not connected.
    std::optional<std::chrono::nanoseconds> roundTrip() const { return m_roundTrip; }

    // Receives every non-control frame while connected (after the agent's hello).
    FrameCallback onFrame;
    // Called each time a connection reaches `connected`.
    std::function<void()> onConnected;
    // One human-readable line per event worth telling. Never carries a key.
    std::function<void(const QString&)> log = [](const QString&) {};

    // Timing. connectTimeout is read when an attempt starts, pingInterval and pongTimeout when its
    // pinger starts, backoff before each retry.
    std::chrono::milliseconds pingInterval() const { return m_pingInterval; }
    void setPingInterval(std::chrono::milliseconds interval) { m_pingInterval = interval; }
    std::chrono::milliseconds pongTimeout() const { return m_pongTimeout; }
    void setPongTimeout(std::chrono::milliseconds timeout) { m_pongTimeout = timeout; }
    std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    const Backoff& backoff() const { return m_backoff; }
    void setBackoff(Backoff backoff) { m_backoff = backoff; }

    // Pairs over a connection of its own, keyed by the link's one-time secret: says hello, asks to
    // pair and waits for the grant, for at most `timeLimit`. Touches none of this client's state;
    // the caller stores the result and calls connect. `done` runs exactly once on this thread,
    // never before pair returns, unless this client is destroyed first (then never).
    //
    // Without a grant the result is `refused` with the reason of the last goodbye the agent sent;
    // without a goodbye it is `timedOut` when the time limit ran out and closed the connection, and
    // `closedEarly` when the connection ended before that (the agent or the network closed it, the
    // address refused the connection, or the TLS handshake failed because the secret is no longer
    // accepted).
    void pair(const PairingLink& link, std::chrono::milliseconds timeLimit, std::function<void(PairingResult)> done);

    // Sets the agent and (re)starts the reconnect loop at once. Detaches from an in-app agent.
    void connect(const PairedAgent& agent);
    // Starts the loop again at once when waiting or refused, or when idle with an agent set. Does
    // nothing while connecting or connected, or while attached to an in-app agent.
    void resume();
    // Stops everything: detaches, cancels the loop, closes the connection. `agent` is kept.
    void disconnect();

    // Sends a frame while connected (to the in-app agent when attached); otherwise drops it.
    void send(const Frame& frame);
    // The same for a message, coded as JSON on `channel`; a message that cannot be coded is dropped.
    template <class Message>
    void send(const Message& message, Channel channel)
    {
        if (auto frame = makeFrame(channel, message))
            send(*frame);
    }

    // Sends a ping now, besides the regular ones, and returns its id; nothing unless connected over
    // the network. The agent reads frames in order, so its pong (pongReceived with this id) tells
    // that it has read every frame sent before the ping.
    std::optional<std::uint64_t> ping();

    // Attaches to an agent running inside this application: frames this client sends go to
    // `peer`, frames from the agent come in through receiveLocal.
    void connectLocal(const PairedAgent& agent, FrameCallback peer);
    // A frame from the in-app agent; ignored unless attached.
    void receiveLocal(const Frame& frame);
    bool isLocal() const { return bool(m_localPeer); }

signals:
    void stateChanged();
    void agentChanged();
    void roundTripChanged();
    // A pong answered one of this connection's pings, after `roundTrip`.
    void pongReceived(quint64 id, std::chrono::nanoseconds roundTrip);

private:
    class Connection;
    struct Outcome;

    void setState(State state);
    void setAgent(std::optional<PairedAgent> agent);
    void setRoundTrip(std::optional<std::chrono::nanoseconds> roundTrip);

    void startLoop();
    void cancelLoop();
    void runConnection();
    void connectionEnded(const Outcome& outcome);
    void say(const std::string& line) { log(QString::fromStdString(line)); }

    QUuid m_deviceID;
    std::string m_deviceName;
    State m_state{State::idle{}};
    std::optional<PairedAgent> m_agent;
    std::optional<std::chrono::nanoseconds> m_roundTrip;

    std::chrono::milliseconds m_pingInterval = defaultPingInterval;
    std::chrono::milliseconds m_pongTimeout = defaultPongTimeout;
    std::chrono::milliseconds m_connectTimeout = defaultConnectTimeout;
    Backoff m_backoff;

    // The reconnect loop: the agent it was started for, its attempt number, the pause before the
    // next attempt, and the running attempt.
    bool m_looping = false;
    PairedAgent m_loopAgent;
    int m_attempt = 0;
    QTimer m_retryTimer;
    Connection* m_connection = nullptr;

    FrameCallback m_localPeer;
};

} // namespace KivoWire
