#pragma once

#include "KivoWire/transport/PreSharedKey.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>

namespace KivoWire {

// A one-time pairing invitation: where the agent's pairing listener is, which agent it is, and the
// secret that keys the pairing connection. Shown as a link and a QR code, read by the phone.
//
//   mackivo://pair?h=<host>&p=<port>&id=<agent UUID>&n=<agent name>&s=<secret, base64url>
//
// The secret is a key: never log or print a link or its URL.
struct PairingLink {
    static constexpr const char* urlScheme = "mackivo";
    static constexpr const char* urlHost = "pair";
    // The TLS identity under which the pairing key is offered.
    static constexpr const char* pskIdentity = "pair";

    std::string host;          // IPv4 address the phone dials
    std::uint16_t port = 0;    // the pairing listener's port
    QUuid agentID;
    std::string agentName;
    QByteArray secret;         // 32 bytes

    // The link as a URL: the five query items in order, each value percent-encoded so that any
    // name survives. Building it cannot fail.
    QUrl url() const;
    // The same URL as text, fully percent-encoded: the form to copy or put in a QR code.
    // (QUrl::toString() without options would decode spaces and non-ASCII characters.)
    QString urlText() const;

    // The link held by a URL, or nothing when anything about it is wrong. Note that QUrl itself
    // lower-cases the scheme and host it was built from; the text entry below sees them as written.
    static std::optional<PairingLink> parse(const QUrl& url);
    // The link held by pasted text or a scanned code: white space and line breaks around it are
    // ignored, the scheme and host must be written exactly "mackivo" and "pair".
    static std::optional<PairingLink> parse(const QString& text);

    PreSharedKey preSharedKey() const { return PreSharedKey{pskIdentity, secret}; }

    bool operator==(const PairingLink&) const = default;
};

} // namespace KivoWire
