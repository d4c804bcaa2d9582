// Arbitrary bytes as a video payload: a packet read from it must write back to the bytes it was
// read from (its keyframe byte normalised, a format's trailing bytes dropped) and read back equal.
#include "KivoWire/screen/VideoPacket.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto packet = VideoPacket::fromFrame(Frame{Channel::video, payload});
    if (!packet)
        return 0;
    const auto frame = packet->toFrame();
    if (!frame || frame->channel != Channel::video)
        std::abort();
    QByteArray expected = payload;
    if (std::holds_alternative<VideoPacket::picture>(packet->value))
        expected[1] = payload[1] == '\x01' ? '\x01' : '\x00';
    else
        expected.truncate(frame->payload.size());
    if (frame->payload != expected)
        std::abort();
    const auto back = VideoPacket::fromFrame(*frame);
    if (!back || !(*back == *packet))
        std::abort();
    return 0;
}
