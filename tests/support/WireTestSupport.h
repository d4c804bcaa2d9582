/*
 * Sets up both ends of a pre-shared-key TLS connection inside the test process. WireListener and
 * connectClient() each wrap their end in a WireConnection with a Recorder, while the bare sockets
 * and the openssl process can take the place of one end. Both ends need the same key and progress
 * only while the event loop runs, so a test starts them and then waits for the recorded events.
 * The counting helpers at the end let a test compare descriptors and threads before and after.
 */
#pragma once
// Loopback fixtures shared by the transport tests: listeners that wrap accepted connections, an
// event recorder, bare QSslSocket peers with the same TLS settings, and openssl as an outside peer.

#include "KivoWire/transport/SecureTransport.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/transport/WireConnection.h"

#include <QDir>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <memory>
#include <vector>

namespace WireTest {

using namespace KivoWire;

// A fresh identity and key on every call, so keep the result and give the same one to both ends.
inline PreSharedKey deviceKey()
{
    return {uuidText(QUuid::createUuid()), SecureTransport::makeKey()};
}

// Everything one connection reported, in order.
class Recorder : public QObject {
public:
    explicit Recorder(WireConnection& connection)
    {
        connect(&connection, &WireConnection::ready, this, [this] { events << "ready"; });
        connect(&connection, &WireConnection::frame, this, [this](const Frame& f) {
            // The marker keeps the frame's place among the other events, while its content goes to
            // `frames`.
            events << "frame";
            frames.push_back(f);
        });
        connect(&connection, &WireConnection::closed, this, [this](const std::optional<WireError>& e) {
            events << "closed";
            // Stays empty when the connection closed without an error, so use isClosed() to tell
            // that from one still open.
            error = e;
        });
    }
    bool isClosed() const { return events.contains("closed"); }
    bool isReady() const { return events.contains("ready"); }
    QString errorText() const { return error ? QString::fromStdString(error->description()) : QString(); }
    // Set only for network errors; other kinds of WireError carry no socket code and give nullopt.
    std::optional<QAbstractSocket::SocketError> networkCode() const
    {
        if (!error)
            return std::nullopt;
        if (const auto* n = std::get_if<WireError::network>(&error->value))
            return n->code;
        return std::nullopt;
    }

    QStringList events;
    std::vector<Frame> frames;
    std::optional<WireError> error;
};

struct Peer {
    std::shared_ptr<WireConnection> connection;
    // Declared after the connection, so it is destroyed before this reference to the connection is
    // released.
    std::unique_ptr<Recorder> recorder;
};

// A listener on 127.0.0.1, port 0, that wraps and starts every accepted connection.
class WireListener : public QTcpServer {
public:
    explicit WireListener(std::vector<PreSharedKey> keys,
                          std::chrono::milliseconds timeout = WireConnection::defaultHandshakeTimeout)
        : m_parameters(SecureTransport::parameters(std::move(keys)))
        , m_timeout(timeout)
    {
        QVERIFY(listen(QHostAddress::LocalHost, 0));
    }
    std::vector<Peer> accepted;

protected:
    // Replaces QTcpServer's own handling, so nextPendingConnection() yields nothing and
    // connections turn up in `accepted`, in order of arrival.
    void incomingConnection(qintptr descriptor) override
    {
        Peer peer{WireConnection::create(descriptor, m_parameters, m_timeout), nullptr};
        // Attached before start(), so that no event can be missed.
        peer.recorder = std::make_unique<Recorder>(*peer.connection);
        peer.connection->start();
        accepted.push_back(std::move(peer));
    }

private:
    SecureTransport::Parameters m_parameters;
    std::chrono::milliseconds m_timeout;
};

// Returns before the handshake is done; wait for recorder->isReady() before sending.
inline Peer connectClient(quint16 port, const PreSharedKey& key,
                          std::chrono::milliseconds timeout = WireConnection::defaultHandshakeTimeout)
{
    Peer peer{WireConnection::create(QStringLiteral("127.0.0.1"), port, key, timeout), nullptr};
    peer.recorder = std::make_unique<Recorder>(*peer.connection);
    peer.connection->start();
    return peer;
}

// A bare QSslSocket client with the transport's settings.
inline std::unique_ptr<QSslSocket> bareClient(quint16 port, const PreSharedKey& key)
{
    auto socket = std::make_unique<QSslSocket>();
    // The settings have to be in place before the handshake begins on the next line.
    SecureTransport::parameters({key}).applyTo(*socket);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return socket;
}

// A listener whose accepted connections are bare QSslSocket servers with the transport's settings.
class BareListener : public QTcpServer {
public:
    explicit BareListener(std::vector<PreSharedKey> keys) : m_parameters(SecureTransport::parameters(std::move(keys)))
    {
        QVERIFY(listen(QHostAddress::LocalHost, 0));
    }
    std::vector<std::unique_ptr<QSslSocket>> sockets;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto socket = std::make_unique<QSslSocket>();
        QVERIFY(socket->setSocketDescriptor(descriptor));
        m_parameters.applyTo(*socket);
        // Comes last, since it needs a connected socket and the key settings already applied.
        socket->startServerEncryption();
        sockets.push_back(std::move(socket));
    }

private:
    SecureTransport::Parameters m_parameters;
};

// openssl s_client or s_server as an independent peer.
class Openssl : public QProcess {
public:
    explicit Openssl(const QStringList& arguments)
    {
        setProgram(QStringLiteral("openssl"));
        setArguments(arguments);
        // Output is collected as it arrives, so tests read `output` and `errors`; the process's
        // own buffers have already been emptied.
        connect(this, &QProcess::readyReadStandardOutput, this, [this] { output += readAllStandardOutput(); });
        connect(this, &QProcess::readyReadStandardError, this, [this] { errors += readAllStandardError(); });
        start();
    }
    ~Openssl() override
    {
        // A server keeps running until it is stopped. Waiting here lets late output arrive while
        // the members it is written to still exist.
        if (state() != NotRunning) {
            kill();
            waitForFinished(5000);
        }
    }
    QByteArray output;
    QByteArray errors;
};

inline QStringList pskArguments(const PreSharedKey& key)
{
    // openssl takes the key as hexadecimal digits: the bytes 0x01 0xAB become "01ab".
    return {"-psk_identity", QString::fromStdString(key.identity), "-psk", QString::fromLatin1(key.key.toHex())};
}

// QDir::System is needed because entries for sockets and pipes are links to no real file, which
// QDir would otherwise leave out.
inline int countEntries(const char* path) { return int(QDir(QString::fromLatin1(path)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()); }
// Listing the directory may itself hold a descriptor open, so compare two counts instead of
// relying on one.
inline int openDescriptors() { return countEntries("/proc/self/fd"); }
inline int threadCount() { return countEntries("/proc/self/task"); }

} // namespace WireTest
