// Arbitrary bytes as a control-channel payload: decoding must fail cleanly or give a message that
// encodes and decodes back to itself.
#include "KivoWire/ControlMessage.h"
#include "KivoWire/Message.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Frame frame{Channel::control, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))};
    const auto message = decodeMessage<ControlMessage>(frame);
    if (!message)
        return 0;
    const auto again = makeFrame(Channel::control, *message);
    if (!again)
        std::abort();
    const auto back = decodeMessage<ControlMessage>(*again);
    if (!back || !(*back == *message))
        std::abort();
    return 0;
}
