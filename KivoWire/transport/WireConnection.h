#pragma once

#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/FramingError.h"
#include "KivoWire/transport/PreSharedKey.h"
#include "KivoWire/transport/SecureTransport.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QThread;

namespace KivoWire {

namespace detail {
struct WireState;
class WireWorker;
} // namespace detail

// Why a wire connection ended abnormally.
struct WireError {
    // The network or TLS layer failed: refused, unreachable, reset, handshake failure, timeout.
    struct network {
        QAbstractSocket::SocketError code;
        std::string message;
        bool operator==(const network&) const = default;
    };

    std::variant<network, FramingError> value;

    std::string description() const;
    bool operator==(const WireError&) const = default;
};

// One TLS-over-TCP connection turned into a stream of frames, at either end: the agent wraps each
// connection its listeners accept, a phone opens one towards the agent.
//
// Events reach the one consumer on the thread this object lives on, in stream order: `ready` (TLS is
// up and reading has begun) before any `frame`, then exactly one `closed`, always last. `closed`
// carries nothing for an orderly end (a local close, a completed goodbye, the peer ending its stream)
// and the error otherwise. A connection that never becomes ready yields only `closed`.
//
// A connection holds back what a peer can make it hold: it stops reading while the frames it has
// decoded wait for the consumer beyond InboundLimits::maxWaiting, and while the bytes given to send
// and not yet taken by the peer are above outgoingHighWater (a peer that sends requests and never
// reads the answers only fills its own buffers), and while its consumer has paused it. Nothing is dropped; reading resumes once the
// consumer or the peer has caught up. Events reach the consumer at most maxEventsPerTurn at a time,
// so one busy connection does not keep the consumer's thread from the others.
//
// The socket work of every connection runs on the shared "mackivo.wire" thread. send, goodbye,
// close, setInboundLimits, queuedBytes, remoteHost and pskIdentity may be called from any thread;
// everything else belongs to the thread the object lives on. Share it with create(): the last owner
// may let go of it on any thread and it is still deleted on its own.
class WireConnection : public QObject {
    Q_OBJECT

public:
    // How long a connection may take from start to a finished TLS handshake.
    static constexpr std::chrono::milliseconds defaultHandshakeTimeout{10000};
    // The most bytes one read takes from the network.
    static constexpr qsizetype maxReadSize = 256 * 1024;
    // Reading pauses while more than this is given to send and not taken (or more than 65,536
    // frames), until half of it is.
    static constexpr qint64 outgoingHighWater = 8 * 1024 * 1024;
    // Events handed to the consumer in one turn of its event loop.
    static constexpr int maxEventsPerTurn = 256;

    // What the connection takes in ahead of its consumer.
    struct InboundLimits {
        // A frame declaring a larger payload ends the connection with FramingError::tooLarge.
        std::uint32_t maxPayload = Frame::maxPayload;
        // Reading pauses while decoded frames of this many bytes wait for the consumer, until half.
        qint64 maxWaiting = 4 * 1024 * 1024;
        bool operator==(const InboundLimits&) const = default;
    };
    // For a peer that has not yet said who it is: control-sized frames, little held.
    static constexpr InboundLimits unidentifiedLimits{64 * 1024, 64 * 1024};

    // Agent side: a connection accepted by a listener. Takes the descriptor over (it is closed with
    // the connection, even if the connection is never started). Nothing happens before start().
    WireConnection(qintptr socketDescriptor, SecureTransport::Parameters parameters,
                   std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout,
                   QObject* parent = nullptr);
    // Phone side: a client connection to host:port offering the one key. The host is a numeric
    // address or a name; the port is never 0.
    WireConnection(const QString& host, std::uint16_t port, PreSharedKey key,
                   std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout,
                   QObject* parent = nullptr);
    ~WireConnection() override;

    // The same, shared: whichever thread drops the last reference, the object is deleted on its own thread.
    static std::shared_ptr<WireConnection> create(qintptr socketDescriptor, SecureTransport::Parameters parameters,
                                                  std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout);
    static std::shared_ptr<WireConnection> create(const QString& host, std::uint16_t port, PreSharedKey key,
                                                  std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout);

    // Connects (client) or takes up the accepted connection (server) and runs the TLS handshake.
    // Call once, after connecting to the signals.
    void start();

    // Queues a frame; its encoded size (payload + 5) counts in queuedBytes until the peer has taken
    // it. Never blocks and applies no limit: producers hold back by reading queuedBytes. After the
    // connection has closed, frames are dropped and not counted. Any thread.
    void send(Frame frame);
    // Sends a control message on the control channel; a message that cannot be encoded is dropped
    // without a word. Any thread.
    void send(const ControlMessage& message);
    // Sends goodbye(reason) on the control channel (not counted in queuedBytes) and closes with no
    // error once its bytes have been handed to the network. Any thread.
    void goodbye(const std::string& reason);
    // Closes with no error. Idempotent; any thread.
    void close();
    // Applies from the next frame header on. Any thread; calls are applied in order, before any
    // send made after them.
    void setInboundLimits(InboundLimits limits);

    // Stops reading from the peer until every pause has been ended by resumeReading (pauses are
    // counted): a consumer that cannot take more for now passes the back-pressure on to the peer, and
    // nothing is dropped. Frames already read still arrive. Any thread.
    void pauseReading();
    void resumeReading();

    // Bytes given to send and not yet taken by the peer: still in this process, encrypted and waiting
    // for the socket, or in the kernel's send queue. Any thread.
    qint64 queuedBytes() const;
    // The remote host as text (a dotted quad, an IPv6 address, or the name a client was given).
    std::optional<QString> remoteHost() const;
    // The PSK identity the TLS handshake used; set once the connection is ready.
    std::optional<std::string> pskIdentity() const;

signals:
    void ready();
    void frame(const KivoWire::Frame& frame);
    void closed(const std::optional<KivoWire::WireError>& error);

private:
    friend struct detail::WireState;
    void deliverEvents();

    std::shared_ptr<QThread> m_thread;
    std::shared_ptr<detail::WireState> m_state;
    detail::WireWorker* m_worker = nullptr;
    bool m_started = false;
};

} // namespace KivoWire

Q_DECLARE_METATYPE(KivoWire::Frame)
Q_DECLARE_METATYPE(KivoWire::WireError)
Q_DECLARE_METATYPE(std::optional<KivoWire::WireError>)
