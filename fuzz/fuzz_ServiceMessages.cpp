// Arbitrary bytes as a claude-channel (first byte even) or jobs-channel (first byte odd) payload:
// decoding must fail cleanly or give a message that encodes and decodes back to itself.
#include "KivoWire/ClaudeMessage.h"
#include "KivoWire/JobMessage.h"
#include "KivoWire/Message.h"

#include <cstdlib>

using namespace KivoWire;

namespace {

template <class Message>
void roundTrip(Channel channel, QByteArray payload)
{
    const auto message = decodeMessage<Message>(Frame{channel, std::move(payload)});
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
    if (size == 0)
        return 0;
    QByteArray payload(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0)
        roundTrip<ClaudeMessage>(Channel::claude, std::move(payload));
    else
        roundTrip<JobMessage>(Channel::jobs, std::move(payload));
    return 0;
}
