#pragma once

#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/JsonCoder.h"

#include <QByteArray>
#include <QUuid>

#include <string>

namespace KivoWire {

// A phone the agent has paired with, identified by `id`. The agent keeps the list of them in the
// secret store (account "devices") as a JSON array in pairing order.
struct PairedDevice {
    QUuid id;          // the phone's device identifier, also its TLS PSK identity
    std::string name;  // the name the phone sent when it paired
    QByteArray key;    // its 32-byte pre-shared key: a secret, never logged
    Date pairedAt;

    KIVO_FIELDS(PairedDevice, id, name, key, pairedAt)
};

} // namespace KivoWire
