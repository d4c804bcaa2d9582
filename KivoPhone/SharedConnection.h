#pragma once

#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/endpoints/PhoneClient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QLocalSocket;

namespace KivoPhone {

// One command's use of the phone's connection to its agent, shared by every nimbrel-phone command of
// this phone running at the same time: the agent keeps one connection a device and closes the older
// one when another comes, so two commands with connections of their own would end each other.
//
// The first command to connect holds the connection (a Holder in its process) and serves the later
// ones over a Unix socket in socketFolder(); every command, the holder's own included, reaches the
// connection through that socket and behaves alike. A process whose command has ended goes on
// serving the others (see whenReleased) and closes the connection once the last one has left. The
// socket serves only this user (checked on every connection with SO_PEERCRED) and never carries the
// device key: each holder reads it from the phone's own configuration.
//
// What travels: a command's frames go to the agent as they are; the agent's frames reach every
// attached command, except that a terminal's (on the pty and terminal channels) reaches only the
// command whose number is its id, so a command that opens a terminal uses number() as the id. Each
// command pings on its own and hears only its own pongs. When the connection ends, every command
// hears the same end: refused, or waiting with the reason (replaced() when another connection of
// this phone's identity, from outside this sharing, took its place).
//
// Lives on the main thread; the interface is PhoneClient's part that the commands use.
class SharedConnection : public QObject {
    Q_OBJECT

public:
    using State = KivoWire::PhoneClient::State;

    // How long a command waits for a holder that has the lock and does not let it connect.
    static constexpr std::chrono::milliseconds attachRetry{20};
    // How long the holder takes to find out whether a connection the agent closed was replaced.
    static constexpr std::chrono::milliseconds probeLimit{3000};

    SharedConnection(QUuid deviceID, std::string deviceName, QObject* parent = nullptr);
    ~SharedConnection() override;

    const State& state() const { return m_state; }
    // The connection ended because another connection of this phone took its place at the agent.
    bool replaced() const { return m_replaced; }
    // This command's number among those sharing the connection (from 1), set before `connected`.
    std::uint16_t number() const { return m_number; }

    // Receives every frame meant for this command while connected.
    std::function<void(const KivoWire::Frame&)> onFrame;
    // The progress lines of this command and of the connection. Never carries a key.
    std::function<void(const QString&)> log = [](const QString&) {};

    // Timing: this command's pings; the connection's own limits when this command is the one that
    // opens it (read by connect).
    void setPingInterval(std::chrono::milliseconds interval);
    void setPongTimeout(std::chrono::milliseconds timeout) { m_pongTimeout = timeout; }
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }

    // Joins the connection to `agent`, holding it first when no other command does.
    void connect(const KivoWire::PairedAgent& agent);
    // Leaves: what was sent still reaches the holder (see whenReleased), nothing more arrives.
    void disconnect();

    // Sends a frame while connected; otherwise drops it.
    void send(const KivoWire::Frame& frame);
    template <class Message>
    void send(const Message& message, KivoWire::Channel channel)
    {
        if (auto frame = KivoWire::makeFrame(channel, message))
            send(*frame);
    }
    // Sends a ping of this command's now and returns its id; nothing unless connected. Its pong
    // (pongReceived with this id) tells that the agent has read every frame this command sent before.
    std::optional<std::uint64_t> ping();

    // $XDG_RUNTIME_DIR/nimbrel-phone, or /tmp/nimbrel-phone-UID without a runtime folder: created
    // owner-only, and refused (with the reason) unless it is a folder, not a link, of this user that
    // nobody else may enter.
    static std::expected<QString, std::string> socketFolder();
    // Whether this process holds a connection that commands of other processes are using.
    static bool servingOthers();
    // Runs `then` (queued) once this process neither holds a connection nor has frames on their way
    // to a holder.
    static void whenReleased(std::function<void()> then);

signals:
    void stateChanged();
    void pongReceived(quint64 id, std::chrono::nanoseconds roundTrip);

private:
    class Holder;

    void setState(State state);
    void attach();
    void attached();
    void read();
    void lost();
    void received(const KivoWire::Frame& frame);
    void fail(std::string reason);

    QUuid m_deviceID;
    std::string m_deviceName;
    std::optional<KivoWire::PairedAgent> m_agent;
    State m_state{State::idle{}};
    bool m_replaced = false;
    std::uint16_t m_number = 0;

    std::chrono::milliseconds m_pingInterval = KivoWire::PhoneClient::defaultPingInterval;
    std::chrono::milliseconds m_pongTimeout = KivoWire::PhoneClient::defaultPongTimeout;
    std::chrono::milliseconds m_connectTimeout = KivoWire::PhoneClient::defaultConnectTimeout;

    // Where the holder listens, and its lock (both empty: a holder of this command's own, unshared).
    QString m_socketPath, m_lockPath;
    std::chrono::steady_clock::time_point m_attachStarted;
    QTimer m_retry;
    QLocalSocket* m_socket = nullptr;
    bool m_joined = false; // the holder took this command in
    KivoWire::FrameDecoder m_decoder;

    QTimer m_pinger;
    std::uint64_t m_nextPing = 1;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> m_inFlight;
};

} // namespace KivoPhone
