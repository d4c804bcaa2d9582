// Arbitrary bytes as a pty payload: what decodes must encode back to the same bytes.
#include "KivoWire/terminal/PtyFrame.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto decoded = PtyFrame::decode(Frame{Channel::pty, payload});
    if (decoded.has_value() != (size >= 2))
        std::abort();
    if (decoded && PtyFrame::encode(decoded->id, decoded->data).payload != payload)
        std::abort();
    return 0;
}
