#pragma once

#include <QByteArray>

#include <cstdint>
#include <string>

namespace KivoWire {

// The TCP port the agent's main listener asks for.
inline constexpr std::uint16_t defaultPort = 47811;

// A TLS pre-shared key and the identity a client names it by ("pair" while pairing, else the
// device's upper-case UUID). The key is a secret: never log or print it.
struct PreSharedKey {
    std::string identity;
    QByteArray key;
    bool operator==(const PreSharedKey&) const = default;
};

} // namespace KivoWire
