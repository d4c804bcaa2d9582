#pragma once

#include "KivoWire/coding/Channel.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace KivoWire {

// One unit of the byte stream: a channel byte, a 4-byte big-endian payload length, the payload.
struct Frame {
    static constexpr std::size_t headerSize = 5;
    // The largest payload a decoder accepts (16 MiB); a payload of exactly this size is legal.
    static constexpr std::uint32_t maxPayload = 16 * 1024 * 1024;

    Channel channel = Channel::control;
    QByteArray payload;

    // The frame's bytes on the wire. Does not apply maxPayload: a caller may build a frame that a
    // receiving decoder will refuse. The payload length must fit in 32 bits.
    QByteArray encoded() const;

    bool operator==(const Frame&) const = default;
};

} // namespace KivoWire
