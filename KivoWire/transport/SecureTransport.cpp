/*
 * Builds the TLS settings both ends share and feeds pre-shared keys into Qt's handshake. applyTo
 * has to run before the handshake: it installs the configuration and a handler that calls answer
 * when Qt asks for a key, then stores the identity used as a property of the socket.
 * negotiatedIdentity reads that property afterwards. The TCP options need a descriptor, so they
 * are set by a separate call.
 */
#include "KivoWire/transport/SecureTransport.h"

#include <QList>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace KivoWire::SecureTransport {

namespace {

// Where a socket prepared by applyTo keeps the identity its handshake used.
constexpr const char* identityProperty = "kivoWirePskIdentity";

QList<QSslCipher> offeredCiphers()
{
    QList<QSslCipher> ciphers;
    for (const char* name : cipherSuites) {
        const QSslCipher cipher(QString::fromLatin1(name), QSsl::TlsV1_2);
        if (cipher.isNull()) {
            // Offering fewer suites than both ends expect would only show up as failed handshakes.
            std::fprintf(stderr, "KivoWire: the TLS library does not support the cipher suite %s\n", name);
            std::abort();
        }
        ciphers.append(cipher);
    }
    return ciphers;
}

} // namespace

// The pointer refers into keys, so it must not outlive these parameters or a change to the list.
// If an identity occurs twice, the first entry wins.
const PreSharedKey* Parameters::keyFor(std::string_view identity) const
{
    for (const auto& key : keys)
        if (key.identity == identity)
            return &key;
    return nullptr;
}

QSslConfiguration Parameters::tlsConfiguration() const
{
    // Built on the first call and shared by later ones; C++ makes the initialization of a local
    // static thread-safe.
    static const QList<QSslCipher> ciphers = offeredCiphers();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2);
    config.setCiphers(ciphers);
    // The ends prove themselves by the pre-shared key, so there is no certificate to verify.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Cleared explicitly, since the default configuration copied above can be changed for the
    // whole process.
    config.setLocalCertificate(QSslCertificate());
    config.setPrivateKey(QSslKey());
    config.setCaCertificates({});
    // No session tickets or resumption: every connection proves the key again.
    config.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    config.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    return config;
}

std::optional<std::string> Parameters::answer(QSslPreSharedKeyAuthenticator& authenticator, bool asServer) const
{
    const PreSharedKey* key = nullptr;
    if (asServer) {
        const QByteArray named = authenticator.identity();
        // The view borrows the bytes of named, which lives to the end of this block and so
        // outlasts the lookup.
        key = keyFor(std::string_view(named.constData(), std::size_t(named.size())));
    } else if (!keys.empty()) {
        key = &keys.front();
        authenticator.setIdentity(QByteArray::fromStdString(key->identity));
    }
    // An empty key counts as no key, so the authenticator is never given one.
    if (!key || key->key.isEmpty())
        return std::nullopt;
    authenticator.setPreSharedKey(key->key);
    return key->identity;
}

void Parameters::applyTo(QSslSocket& socket) const
{
    socket.setSslConfiguration(tlsConfiguration());
    // The handler holds its own copy of the parameters, so the caller's may be gone by the time of
    // the handshake. The socket is also the context object, so the handler is disconnected along
    // with it.
    QObject::connect(&socket, &QSslSocket::preSharedKeyAuthenticationRequired, &socket,
                     [params = *this, s = &socket](QSslPreSharedKeyAuthenticator* authenticator) {
                         const bool asServer = s->mode() == QSslSocket::SslServerMode;
                         if (auto identity = params.answer(*authenticator, asServer))
                             s->setProperty(identityProperty, QByteArray::fromStdString(*identity));
                     });
}

Parameters parameters(std::vector<PreSharedKey> keys) { return Parameters{std::move(keys)}; }

bool applySocketOptions(QAbstractSocket& socket)
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Still -1 before the socket has a descriptor, and then the direct calls below have nothing to
    // act on.
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return false;
    const int on = 1;
    const int idle = keepAliveIdleSeconds;
    // Set on the descriptor as well: Qt's options report no failure, and the idle time has no Qt option.
    return ::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0
        && ::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
}

std::optional<std::string> negotiatedIdentity(const QSslSocket& socket)
{
    // A property that was never set reads as an invalid QVariant, which tells "no key used yet"
    // from an empty identity.
    const QVariant value = socket.property(identityProperty);
    if (!value.isValid())
        return std::nullopt;
    return value.toByteArray().toStdString();
}

QByteArray makeKey()
{
    QByteArray key(32, '\0');
    // RAND_bytes returns 1 only on success; after any other result the buffer must not be used as
    // a key.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
        std::fprintf(stderr, "KivoWire: the secure random generator failed\n");
        std::abort();
    }
    return key;
}

} // namespace KivoWire::SecureTransport
