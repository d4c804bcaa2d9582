// Arbitrary bytes as the payload of a JSON channel (the first byte is the channel): decoding must
// fail cleanly or give a message that encodes and decodes back to itself.
#include "KivoWire/ChannelMessages.h"
#include "KivoWire/coding/Message.h"

#include <cstdlib>

using namespace KivoWire;

namespace {

template <class Message>
void roundTrip(const Frame& frame)
{
    const auto message = decodeMessage<Message>(frame);
    if (!message)
        return;
    const auto again = makeFrame(frame.channel, *message);
    if (!again)
        std::abort();
    const auto back = decodeMessage<Message>(*again);
    if (!back || !(*back == *message))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const Frame frame{Channel(data[0] % allChannels.size()), QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1))};
    // Binary and unused channels have no message type: other targets cover them.
    withChannelMessage(frame.channel, [&](auto type) { roundTrip<typename decltype(type)::type>(frame); });
    return 0;
}
