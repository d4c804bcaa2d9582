#include "KivoWire/transport/WireConnection.h"

#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/coding/Logging.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/transport/Wakefulness.h"
#include "KivoWire/transport/WireThread.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace KivoWire {

std::string WireError::description() const
{
    if (const auto* e = std::get_if<network>(&value))
        return e->message;
    return std::get<FramingError>(value).description();
}

namespace detail {

namespace {

// How long a graceful close may wait for the peer to take the last bytes before the socket is cut.
constexpr std::chrono::seconds closeDeadline{5};
// How often bytes waiting in the kernel's send queue are looked at while any are waiting.
constexpr std::chrono::milliseconds sendQueuePoll{5};

WireError networkError(QAbstractSocket::SocketError code, const QString& message)
{
    return WireError{WireError::network{code, message.toStdString()}};
}

} // namespace

struct Event {
    enum Kind { readyEvent, frameEvent, closedEvent };
    Kind kind;
    Frame frame;
    std::optional<WireError> error;
};

struct Outgoing {
    Frame frame;
    bool counted;   // part of queuedBytes
    bool goodbye;   // closes the connection once handed to the network
};

// What a connection shares between its consumer's thread, the wire thread and senders anywhere.
// Each lock is held for a few instructions and never together with another.
struct WireState {
    // Events on their way to the consumer. `ended` is the connection's "finished" flag: once the
    // closed event is in, nothing more goes in.
    std::mutex eventMutex;
    std::deque<Event> events;
    bool ended = false;
    bool deliveryPosted = false;
    WireConnection* consumer = nullptr;
    // Payload and header bytes of the frames in `events`; the worker stops reading above
    // `maxWaiting` and sets `readingHeld`, the consumer wakes it once half of that is left.
    qint64 waitingBytes = 0;
    qint64 maxWaiting = WireConnection::InboundLimits{}.maxWaiting;
    bool readingHeld = false;
    int pauses = 0; // pauseReading calls not yet ended by resumeReading

    // Frames on their way to the wire thread.
    std::mutex sendMutex;
    std::vector<Outgoing> outbox;
    bool flushPosted = false;

    std::atomic<qint64> queued{0};

    mutable std::mutex infoMutex;
    std::optional<QString> remoteHost;
    std::optional<std::string> identity;

    // Must be called with eventMutex held.
    void postDelivery()
    {
        if (deliveryPosted || !consumer)
            return;
        deliveryPosted = true;
        QMetaObject::invokeMethod(consumer, [c = consumer] { c->deliverEvents(); }, Qt::QueuedConnection);
    }

    void push(std::vector<Event>&& batch)
    {
        std::lock_guard lock(eventMutex);
        if (ended)
            return;
        for (auto& event : batch) {
            waitingBytes += size(event);
            events.push_back(std::move(event));
        }
        postDelivery();
    }

    static qint64 size(const Event& event)
    {
        return event.kind == Event::frameEvent ? qint64(Frame::headerSize) + event.frame.payload.size() : 0;
    }

    // True when the reader must wait: its consumer paused it (resumeReading wakes it), or too much
    // waits for the consumer (which then wakes it once half is taken).
    bool holdReading()
    {
        std::lock_guard lock(eventMutex);
        if (ended)
            return false;
        if (pauses > 0)
            return true; // resumeReading wakes the reader
        if (waitingBytes < maxWaiting)
            return false;
        readingHeld = true;
        return true;
    }

    // The consumer's side: the next events to deliver, at most `count`; `wake` tells whether the
    // reader, held back, may read again.
    std::deque<Event> take(std::size_t count, bool& wake)
    {
        std::deque<Event> batch;
        wake = false;
        {
            std::lock_guard lock(eventMutex);
            deliveryPosted = false;
            if (events.size() <= count) {
                batch.swap(events);
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    batch.push_back(std::move(events.front()));
                    events.pop_front();
                }
                postDelivery(); // the rest on a later turn, after other connections' events
            }
            for (const auto& event : batch)
                waitingBytes -= size(event);
            if (readingHeld && waitingBytes <= maxWaiting / 2) {
                readingHeld = false;
                wake = true;
            }
        }
        return batch;
    }

    // Adds the closed event; false if the connection had already finished.
    bool finish(std::optional<WireError> error)
    {
        std::lock_guard lock(eventMutex);
        if (ended)
            return false;
        ended = true;
        events.push_back(Event{Event::closedEvent, {}, std::move(error)});
        postDelivery();
        return true;
    }

    bool isEnded()
    {
        std::lock_guard lock(eventMutex);
        return ended;
    }
};

// Owns the socket; lives on the wire thread and does all of the connection's network work there.
class WireWorker : public QObject {
public:
    WireWorker(std::shared_ptr<WireState> state, SecureTransport::Parameters parameters, qintptr descriptor,
               QString host, std::uint16_t port, std::chrono::milliseconds handshakeTimeout)
        : m_state(std::move(state))
        , m_parameters(std::move(parameters))
        , m_descriptor(descriptor)
        , m_host(std::move(host))
        , m_port(port)
        , m_handshakeTimer(this)
        , m_pollTimer(this)
        , m_closeTimer(this)
    {
        m_handshakeTimer.setSingleShot(true);
        m_handshakeTimer.setInterval(handshakeTimeout);
        m_pollTimer.setSingleShot(true);
        m_pollTimer.setTimerType(Qt::PreciseTimer);
        m_pollTimer.setInterval(sendQueuePoll);
        m_closeTimer.setSingleShot(true);
        m_closeTimer.setInterval(closeDeadline);
        connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
            fail(networkError(QAbstractSocket::SocketTimeoutError, QStringLiteral("The connection timed out")));
        });
        connect(&m_pollTimer, &QTimer::timeout, this, &WireWorker::updateAccounting);
        connect(&m_closeTimer, &QTimer::timeout, this, [this] {
            if (m_socket)
                m_socket->abort();
        });
    }

    ~WireWorker() override
    {
        // A descriptor never handed to a socket is still ours.
        if (m_descriptor >= 0)
            ::close(int(m_descriptor));
        releaseAll();
    }

    void start()
    {
        if (m_state->isEnded())
            return shutdown(false);
        m_socket = new QSslSocket(this);
        // What the socket buffers while reading is held back stays in the kernel, and so with the peer.
        m_socket->setReadBufferSize(WireConnection::maxReadSize);
        m_parameters.applyTo(*m_socket);
        connect(m_socket, &QSslSocket::encrypted, this, &WireWorker::onEncrypted);
        connect(m_socket, &QSslSocket::readyRead, this, &WireWorker::readAvailable);
        connect(m_socket, &QSslSocket::bytesWritten, this, &WireWorker::updateAccounting);
        connect(m_socket, &QSslSocket::encryptedBytesWritten, this, [this](qint64 bytes) {
            m_encryptedWritten += bytes;
            updateAccounting();
        });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, &WireWorker::onError);
        connect(m_socket, &QAbstractSocket::disconnected, this, &WireWorker::onDisconnected);
        m_handshakeTimer.start();

        if (m_descriptor >= 0) {
            const qintptr descriptor = std::exchange(m_descriptor, -1);
            if (!m_socket->setSocketDescriptor(descriptor)) {
                ::close(int(descriptor));
                return fail(networkError(m_socket->error(), m_socket->errorString()));
            }
            SecureTransport::applySocketOptions(*m_socket);
            m_socket->startServerEncryption();
        } else {
            connect(m_socket, &QAbstractSocket::connected, this,
                    [this] { SecureTransport::applySocketOptions(*m_socket); });
            m_socket->connectToHostEncrypted(m_host, m_port);
        }
        flush();
    }

    // Hands everything in the outbox to the socket.
    void flush()
    {
        std::vector<Outgoing> items;
        {
            std::lock_guard lock(m_state->sendMutex);
            items.swap(m_state->outbox);
            m_state->flushPosted = false;
        }
        if (!m_socket)
            return putBack(std::move(items));
        const bool usable = !m_shut && !m_state->isEnded();
        const bool idle = m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0;
        for (auto& item : items) {
            const qint64 size = qint64(Frame::headerSize) + item.frame.payload.size();
            if (!usable) {
                release(item.counted ? size : 0);
                continue;
            }
            char header[Frame::headerSize];
            header[0] = char(rawValue(item.frame.channel));
            qToBigEndian(std::uint32_t(item.frame.payload.size()), header + 1);
            m_socket->write(header, sizeof header);
            if (!item.frame.payload.isEmpty())
                m_socket->write(item.frame.payload);
            m_plainHanded += size;
            m_pending.push_back(Pending{size, m_plainHanded, -1, item.counted, item.goodbye});
        }
        // On an idle connection, encrypt and hand the bytes to the kernel now rather than on a later
        // turn of the event loop (small messages go out sooner); a busy one keeps coalescing writes.
        if (usable && idle && !items.empty() && m_socket->isEncrypted())
            m_socket->flush();
        if (usable && !items.empty())
            Wakefulness::extend(); // for the peer's answer
    }

    // Closes the socket: gracefully (what is written still goes out, then a TLS close) or at once.
    void shutdown(bool graceful)
    {
        if (m_shut)
            return;
        m_shut = true;
        m_handshakeTimer.stop();
        m_pollTimer.stop();
        releaseAll();
        if (!m_socket)
            return;
        if (graceful && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->disconnectFromHost();
            if (m_socket->state() != QAbstractSocket::UnconnectedState)
                m_closeTimer.start();
        } else {
            m_socket->abort();
        }
    }

    void setLimits(WireConnection::InboundLimits limits)
    {
        m_decoder.setMaxPayload(limits.maxPayload);
        {
            std::lock_guard lock(m_state->eventMutex);
            m_state->maxWaiting = limits.maxWaiting;
        }
        readAvailable(); // a higher limit may let a held reader go on
    }

    void readAvailable()
    {
        if (m_shut || !m_ready)
            return;
        // Every connection's worker lives on the one wire thread: one buffer serves them all.
        thread_local QByteArray buffer(WireConnection::maxReadSize, Qt::Uninitialized);
        for (int reads = 0; m_socket->bytesAvailable() > 0; ++reads) {
            if (outgoingBlocked() || m_state->holdReading()) {
                qCDebug(lcWire) << "reading held back:" << (m_outgoingBlocked ? "the peer leaves our sending untaken" : "the consumer takes no more for now");
                return; // the consumer or the drained queue wakes us
            }
            if (reads == maxReadsPerTurn) {
                // Other connections on this thread get their turn first.
                if (!std::exchange(m_readPosted, true))
                    QMetaObject::invokeMethod(this, [this] { m_readPosted = false; readAvailable(); }, Qt::QueuedConnection);
                return;
            }
            const qint64 n = m_socket->read(buffer.data(), buffer.size());
            if (n <= 0)
                break;
            auto frames = m_decoder.feed(QByteArrayView(buffer.constData(), n));
            if (!frames)
                return fail(WireError{frames.error()});
            std::vector<Event> events;
            events.reserve(frames->size());
            for (auto& f : *frames)
                events.push_back(Event{Event::frameEvent, std::move(f), {}});
            if (!events.empty()) {
                m_state->push(std::move(events));
                Wakefulness::extend(); // for the consumer's answer
            }
        }
        if (m_endPending && m_socket->bytesAvailable() <= 0)
            endOfStream();
    }

    // True while the peer leaves more than the high-water mark of our sending untaken (in bytes, or
    // in frames, which cost their bookkeeping however small they are), until it has taken half of it.
    bool outgoingBlocked()
    {
        const qint64 queued = m_state->queued.load(std::memory_order_relaxed);
        const auto frames = std::int64_t(m_pending.size());
        const int share = m_outgoingBlocked ? 2 : 1;
        m_outgoingBlocked = queued > WireConnection::outgoingHighWater / share || frames > maxPendingFrames / share;
        return m_outgoingBlocked;
    }

private:
    struct Pending {
        qint64 size;         // encoded frame size
        qint64 plainEnd;     // where its last byte is in the plaintext handed to the socket
        qint64 encryptedEnd; // where the ciphertext holding it ends, once encrypted; -1 before
        bool counted;
        bool goodbye;
    };

    void putBack(std::vector<Outgoing>&& items)
    {
        std::lock_guard lock(m_state->sendMutex);
        items.insert(items.end(), std::make_move_iterator(m_state->outbox.begin()),
                     std::make_move_iterator(m_state->outbox.end()));
        m_state->outbox = std::move(items);
    }

    void release(qint64 countedBytes)
    {
        if (countedBytes)
            m_state->queued.fetch_sub(countedBytes, std::memory_order_relaxed);
    }

    // Forgets every frame not yet taken, so queuedBytes falls back to what is still in flight elsewhere.
    void releaseAll()
    {
        for (const auto& p : m_pending)
            release(p.counted ? p.size : 0);
        m_pending.clear();
        std::vector<Outgoing> items;
        {
            std::lock_guard lock(m_state->sendMutex);
            items.swap(m_state->outbox);
        }
        for (const auto& item : items)
            release(item.counted ? qint64(Frame::headerSize) + item.frame.payload.size() : 0);
    }

    void fail(std::optional<WireError> error)
    {
        const bool graceful = !error;
        qCDebug(lcWire) << "closing" << m_host << (error ? QString::fromStdString(error->description()) : QStringLiteral("(orderly)"));
        m_state->finish(std::move(error));
        shutdown(graceful);
    }

    void onEncrypted()
    {
        if (m_shut)
            return;
        m_handshakeTimer.stop();
        m_ready = true;
        {
            std::lock_guard lock(m_state->infoMutex);
            m_state->identity = SecureTransport::negotiatedIdentity(*m_socket);
        }
        std::vector<Event> events;
        events.push_back(Event{Event::readyEvent, {}, {}});
        m_state->push(std::move(events));
        readAvailable();
    }

    void onError(QAbstractSocket::SocketError code)
    {
        if (m_shut)
            return;
        readAvailable();
        if (m_shut)
            return;
        if (code == QAbstractSocket::RemoteHostClosedError && m_ready)
            return endOfStreamOnceRead();
        fail(networkError(code, m_socket->errorString()));
    }

    void onDisconnected()
    {
        if (m_shut) {
            m_closeTimer.stop();
            return;
        }
        readAvailable();
        if (m_shut)
            return;
        if (m_ready)
            return endOfStreamOnceRead();
        fail(networkError(QAbstractSocket::RemoteHostClosedError, QStringLiteral("The remote host closed the connection")));
    }

    // What the peer sent before it ended is still delivered when reading was held back.
    void endOfStreamOnceRead()
    {
        if (m_socket->bytesAvailable() > 0)
            m_endPending = true; // readAvailable ends the stream once it has read the rest
        else
            endOfStream();
    }

    // The peer ended its stream: an orderly end, unless it stopped in the middle of a frame, whose
    // bytes would otherwise vanish without a word.
    void endOfStream()
    {
        if (m_decoder.bufferedBytes() > 0)
            return fail(networkError(QAbstractSocket::RemoteHostClosedError,
                                     QStringLiteral("The remote host closed the connection in the middle of a frame")));
        fail(std::nullopt);
    }

    // Moves frames along: plaintext encrypted by the socket gets the offset its ciphertext ends at;
    // ciphertext the peer has taken (written to the kernel and gone from its send queue) completes
    // its frames. A goodbye completes as soon as its ciphertext is in the kernel.
    void updateAccounting()
    {
        if (m_shut || !m_socket || m_pending.empty())
            return;
        const qint64 plainEncrypted = m_plainHanded - m_socket->bytesToWrite();
        const qint64 encryptedProduced = m_encryptedWritten + m_socket->encryptedBytesToWrite();
        int inKernel = 0;
        const qintptr fd = m_socket->socketDescriptor();
        if (fd < 0 || ::ioctl(int(fd), SIOCOUTQ, &inKernel) != 0)
            inKernel = 0;
        const qint64 taken = m_encryptedWritten - inKernel;

        bool goodbyeDone = false;
        bool waiting = false;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->encryptedEnd < 0 && it->plainEnd <= plainEncrypted)
                it->encryptedEnd = encryptedProduced;
            const bool done = it->encryptedEnd >= 0
                && it->encryptedEnd <= (it->goodbye ? m_encryptedWritten : taken);
            if (!done) {
                waiting = waiting || it->encryptedEnd >= 0;
                if (it->encryptedEnd < 0)
                    break; // later frames are not encrypted either
                ++it;
                continue;
            }
            release(it->counted ? it->size : 0);
            goodbyeDone = goodbyeDone || it->goodbye;
            it = m_pending.erase(it);
        }
        if (goodbyeDone)
            return fail(std::nullopt);
        // The kernel does not say when the peer acknowledges bytes: look again shortly.
        if (waiting && !m_pollTimer.isActive())
            m_pollTimer.start();
        if (m_outgoingBlocked && !outgoingBlocked())
            readAvailable();
    }

    std::shared_ptr<WireState> m_state;
    SecureTransport::Parameters m_parameters;
    qintptr m_descriptor;
    QString m_host;
    std::uint16_t m_port;
    QTimer m_handshakeTimer;
    QTimer m_pollTimer;
    QTimer m_closeTimer;

    // Reads of maxReadSize taken from one connection before the others on the thread get a turn.
    static constexpr int maxReadsPerTurn = 4;
    // Frames handed to the socket and not yet taken by the peer, beyond which reading pauses.
    static constexpr std::int64_t maxPendingFrames = 65536;

    QSslSocket* m_socket = nullptr;
    FrameDecoder m_decoder;
    bool m_ready = false;
    bool m_shut = false;
    bool m_outgoingBlocked = false;
    bool m_readPosted = false;
    bool m_endPending = false; // the peer ended its stream; bytes it sent are still to be read

    std::deque<Pending> m_pending;
    qint64 m_plainHanded = 0;
    qint64 m_encryptedWritten = 0;
};

} // namespace detail

using detail::WireState;
using detail::WireWorker;

namespace {

std::optional<QString> peerHost(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    if (host.isNull())
        return std::nullopt;
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses; report them as IPv4.
    bool isV4 = false;
    const quint32 v4 = host.toIPv4Address(&isV4);
    if (isV4)
        host = QHostAddress(v4);
    return host.toString();
}

// Deletes a shared connection on its own thread, whichever thread lets go of it last.
void deleteOnOwnThread(WireConnection* connection)
{
    if (connection->thread() == QThread::currentThread())
        delete connection;
    else
        connection->deleteLater();
}

} // namespace

WireConnection::WireConnection(qintptr socketDescriptor, SecureTransport::Parameters parameters,
                               std::chrono::milliseconds handshakeTimeout, QObject* parent)
    : QObject(parent)
    , m_thread(WireThread::acquire())
    , m_state(std::make_shared<WireState>())
{
    m_state->consumer = this;
    m_state->remoteHost = peerHost(socketDescriptor);
    m_worker = new WireWorker(m_state, std::move(parameters), socketDescriptor, {}, 0, handshakeTimeout);
    m_worker->moveToThread(m_thread.get());
}

WireConnection::WireConnection(const QString& host, std::uint16_t port, PreSharedKey key,
                               std::chrono::milliseconds handshakeTimeout, QObject* parent)
    : QObject(parent)
    , m_thread(WireThread::acquire())
    , m_state(std::make_shared<WireState>())
{
    m_state->consumer = this;
    m_state->remoteHost = host;
    m_worker = new WireWorker(m_state, SecureTransport::parameters({std::move(key)}), -1, host, port,
                              handshakeTimeout);
    m_worker->moveToThread(m_thread.get());
}

WireConnection::~WireConnection()
{
    {
        std::lock_guard lock(m_state->eventMutex);
        m_state->consumer = nullptr;
        m_state->ended = true;
    }
    m_worker->deleteLater();
}

std::shared_ptr<WireConnection> WireConnection::create(qintptr socketDescriptor, SecureTransport::Parameters parameters,
                                                       std::chrono::milliseconds handshakeTimeout)
{
    return {new WireConnection(socketDescriptor, std::move(parameters), handshakeTimeout), deleteOnOwnThread};
}

std::shared_ptr<WireConnection> WireConnection::create(const QString& host, std::uint16_t port, PreSharedKey key,
                                                       std::chrono::milliseconds handshakeTimeout)
{
    return {new WireConnection(host, port, std::move(key), handshakeTimeout), deleteOnOwnThread};
}

void WireConnection::start()
{
    if (std::exchange(m_started, true))
        return;
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->start(); }, Qt::QueuedConnection);
}

void WireConnection::send(Frame frame)
{
    const qint64 size = qint64(Frame::headerSize) + frame.payload.size();
    if (m_state->isEnded())
        return;
    m_state->queued.fetch_add(size, std::memory_order_relaxed);
    bool post = false;
    {
        std::lock_guard lock(m_state->sendMutex);
        m_state->outbox.push_back({std::move(frame), true, false});
        post = !std::exchange(m_state->flushPosted, true);
    }
    if (post)
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->flush(); }, Qt::QueuedConnection);
}

void WireConnection::send(const ControlMessage& message)
{
    auto frame = makeFrame(Channel::control, message);
    if (frame)
        send(std::move(*frame));
}

void WireConnection::goodbye(const std::string& reason)
{
    auto frame = makeFrame(Channel::control, ControlMessage{ControlMessage::goodbye{reason}});
    if (!frame)
        return close();
    if (m_state->isEnded())
        return;
    bool post = false;
    {
        std::lock_guard lock(m_state->sendMutex);
        m_state->outbox.push_back({std::move(*frame), false, true});
        post = !std::exchange(m_state->flushPosted, true);
    }
    if (post)
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->flush(); }, Qt::QueuedConnection);
}

void WireConnection::setInboundLimits(InboundLimits limits)
{
    // Queued like sends, so a reply sent after this call leaves after the limits apply.
    QMetaObject::invokeMethod(m_worker, [w = m_worker, limits] { w->setLimits(limits); }, Qt::QueuedConnection);
}

void WireConnection::pauseReading()
{
    std::lock_guard lock(m_state->eventMutex);
    ++m_state->pauses;
}

void WireConnection::resumeReading()
{
    {
        std::lock_guard lock(m_state->eventMutex);
        if (m_state->pauses == 0 || --m_state->pauses > 0)
            return;
    }
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->readAvailable(); }, Qt::QueuedConnection);
}

void WireConnection::close()
{
    if (!m_state->finish(std::nullopt))
        return;
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->shutdown(true); }, Qt::QueuedConnection);
}

qint64 WireConnection::queuedBytes() const { return m_state->queued.load(std::memory_order_relaxed); }

std::optional<QString> WireConnection::remoteHost() const
{
    std::lock_guard lock(m_state->infoMutex);
    return m_state->remoteHost;
}

std::optional<std::string> WireConnection::pskIdentity() const
{
    std::lock_guard lock(m_state->infoMutex);
    return m_state->identity;
}

void WireConnection::deliverEvents()
{
    bool wakeReader = false;
    std::deque<detail::Event> events = m_state->take(maxEventsPerTurn, wakeReader);
    if (wakeReader) // the worker outlives this object; it reads on once the frames it held back are taken
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->readAvailable(); }, Qt::QueuedConnection);
    QPointer self(this);
    for (auto& event : events) {
        switch (event.kind) {
        case detail::Event::readyEvent: emit ready(); break;
        case detail::Event::frameEvent: emit frame(event.frame); break;
        case detail::Event::closedEvent: emit closed(event.error); break;
        }
        if (!self)
            return; // the consumer let go of the connection
    }
}

} // namespace KivoWire
