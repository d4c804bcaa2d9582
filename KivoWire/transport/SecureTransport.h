#pragma once

#include "KivoWire/transport/PreSharedKey.h"

#include <QByteArray>
#include <QSslConfiguration>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractSocket;
class QSslPreSharedKeyAuthenticator;
class QSslSocket;

namespace KivoWire {

// The one place that decides how a phone and the agent talk TLS: exactly TLS 1.2, the two PSK
// cipher suites below in this order, no certificate on either side, TCP no-delay and a keepalive
// with a 10-second idle time. Listeners and client connections both take their settings from here,
// so both ends always offer the same thing.
namespace SecureTransport {

// OpenSSL names of the cipher suites offered, in preference order (0xCCAC, then 0x00A9).
inline constexpr const char* cipherSuites[] = {"ECDHE-PSK-CHACHA20-POLY1305", "PSK-AES256-GCM-SHA384"};
// Seconds a connection stays idle before the first keepalive probe.
inline constexpr int keepAliveIdleSeconds = 10;

// Connection parameters for one listener or one client connection. A listener holds one key per
// paired device (or the pairing key); a client holds exactly one and always offers the first.
// Copyable and immutable once built; a copy may be used on any thread.
struct Parameters {
    std::vector<PreSharedKey> keys;

    // The key registered under exactly this identity (identities are compared byte for byte, so a
    // lower-case UUID does not match an upper-case one).
    const PreSharedKey* keyFor(std::string_view identity) const;

    // TLS 1.2 only, the two PSK suites, no certificate and no peer verification.
    QSslConfiguration tlsConfiguration() const;

    // Prepares a socket before its handshake starts: sets the TLS configuration and answers the
    // socket's PSK requests with these keys. As a server the socket takes the key registered under
    // the identity the client names and remembers that identity (see negotiatedIdentity); an
    // identity without a key leaves the key empty, which fails the handshake.
    void applyTo(QSslSocket& socket) const;

    // Answers one PSK request: as a client with the first key, as a server with the key of the
    // named identity. Returns the identity used, or nothing when there is no key to offer.
    std::optional<std::string> answer(QSslPreSharedKeyAuthenticator& authenticator, bool asServer) const;
};

// Parameters holding these keys, in this order.
Parameters parameters(std::vector<PreSharedKey> keys);

// TCP no-delay, keepalive on and a keepalive idle time of keepAliveIdleSeconds. Call once the socket
// has a descriptor (a connected client, or a server socket given an accepted descriptor). Returns
// false when the system refused one of the options.
bool applySocketOptions(QAbstractSocket& socket);

// The PSK identity the handshake of this socket used (set by a socket prepared with applyTo once the
// key exchange has happened).
std::optional<std::string> negotiatedIdentity(const QSslSocket& socket);

// 32 bytes from the system's cryptographically secure generator. Aborts the process if the
// generator fails: there is no weaker fallback.
QByteArray makeKey();

} // namespace SecureTransport
} // namespace KivoWire
