/*
 * Packs a terminal id and its bytes into one frame payload and splits such a payload back.
 */
#include "KivoWire/terminal/PtyFrame.h"

namespace KivoWire::PtyFrame {

Frame encode(std::uint16_t id, const QByteArray& data)
{
    QByteArray payload;
    payload.reserve(2 + data.size());
    payload.append(char(id >> 8));
    payload.append(char(id & 0xFF));
    payload.append(data);
    return Frame{Channel::pty, std::move(payload)};
}

std::optional<Payload> decode(const Frame& frame)
{
    if (frame.channel != Channel::pty || frame.payload.size() < 2)
        return std::nullopt;
    // Through unsigned char, because a plain char such as 0xFF could widen to -1 and spoil the id.
    const auto high = static_cast<unsigned char>(frame.payload[0]);
    const auto low = static_cast<unsigned char>(frame.payload[1]);
    return Payload{std::uint16_t(high << 8 | low), frame.payload.mid(2)};
}

} // namespace KivoWire::PtyFrame
