#pragma once

#include "KivoWire/coding/Frame.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace KivoWire {

// The payload of a pty frame, the same in both directions: the terminal id as two big-endian bytes,
// then the raw terminal bytes (possibly none).
namespace PtyFrame {

struct Payload {
    std::uint16_t id = 0;
    QByteArray data;
    bool operator==(const Payload&) const = default;
};

// A frame on the pty channel carrying these bytes for terminal `id`.
Frame encode(std::uint16_t id, const QByteArray& data);

// The terminal id and bytes of a pty frame; nothing for another channel or a payload shorter than
// two bytes.
std::optional<Payload> decode(const Frame& frame);

} // namespace PtyFrame

} // namespace KivoWire
