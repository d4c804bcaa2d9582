// Arbitrary bytes as a screen, input or terminal payload (the first byte picks which): decoding must
// fail cleanly or give a message that encodes and decodes back to itself.
#include "KivoWire/InputEvent.h"
#include "KivoWire/Message.h"
#include "KivoWire/ScreenMessage.h"
#include "KivoWire/TerminalMessage.h"

#include <cstdlib>

using namespace KivoWire;

namespace {

template <class Message>
void roundTrip(Channel channel, const QByteArray& payload)
{
    const auto message = decodeMessage<Message>(Frame{channel, payload});
    if (!message)
        return;
    const auto again = makeFrame(channel, *message);
    if (!again)
        std::abort();
    const auto back = decodeMessage<Message>(*again);
    if (!back || !(*back == *message))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: roundTrip<ScreenMessage>(Channel::screen, payload); break;
    case 1: roundTrip<InputEvent>(Channel::input, payload); break;
    default: roundTrip<TerminalMessage>(Channel::terminal, payload); break;
    }
    return 0;
}
