/*
 * Writes a frame as wire bytes and maps channels to text names; FrameDecoder::feed reads back the
 * same header layout.
 */
#include "KivoWire/coding/Frame.h"

#include <QtEndian>

#include <cstring>

namespace KivoWire {

const char* name(Channel channel)
{
    switch (channel) {
    case Channel::control: return "control";
    case Channel::video: return "video";
    case Channel::input: return "input";
    case Channel::clipboard: return "clipboard";
    case Channel::pty: return "pty";
    case Channel::claude: return "claude";
    case Channel::jobs: return "jobs";
    case Channel::terminal: return "terminal";
    case Channel::screen: return "screen";
    }
    return "unknown";
}

QByteArray Frame::encoded() const
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Uninitialized is enough because the header writes and the payload copy below fill every
    // byte.
    QByteArray bytes(qsizetype(headerSize) + payload.size(), Qt::Uninitialized);
    char* out = bytes.data();
    out[0] = static_cast<char>(rawValue(channel));
    // A 3-byte payload on channel 5 starts 05 00 00 00 03.
    qToBigEndian(length, out + 1);
    if (!payload.isEmpty())
        std::memcpy(out + headerSize, payload.constData(), payload.size());
    return bytes;
}

} // namespace KivoWire
