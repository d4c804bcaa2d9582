// Arbitrary bytes as the payload of a JSON channel (the first byte is the channel): decoding must
// fail cleanly or give a message that encodes and decodes back to itself.
#include "KivoWire/ClaudeMessage.h"
#include "KivoWire/ControlMessage.h"
#include "KivoWire/InputEvent.h"
#include "KivoWire/JobMessage.h"
#include "KivoWire/Message.h"
#include "KivoWire/ScreenMessage.h"
#include "KivoWire/TerminalMessage.h"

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
    switch (frame.channel) {
    case Channel::control: roundTrip<ControlMessage>(frame); break;
    case Channel::input: roundTrip<InputEvent>(frame); break;
    case Channel::claude: roundTrip<ClaudeMessage>(frame); break;
    case Channel::jobs: roundTrip<JobMessage>(frame); break;
    case Channel::terminal: roundTrip<TerminalMessage>(frame); break;
    case Channel::screen: roundTrip<ScreenMessage>(frame); break;
    case Channel::video:
    case Channel::clipboard:
    case Channel::pty: break; // binary or unused: other targets cover them
    }
    return 0;
}
