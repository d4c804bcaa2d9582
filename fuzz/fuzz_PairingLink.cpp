// Arbitrary text as a pasted or scanned pairing link: parsing must fail cleanly or give a link
// whose own URL parses back to the same link.
#include "KivoWire/pairing/PairingLink.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto link = PairingLink::parse(text);
    if (!link)
        return 0;
    if (link->secret.size() != 32 || link->port == 0 || link->host.empty())
        std::abort();
    const auto again = PairingLink::parse(link->urlText());
    if (!again || !(*again == *link))
        std::abort();
    const auto viaUrl = PairingLink::parse(link->url());
    if (!viaUrl || !(*viaUrl == *link))
        std::abort();
    return 0;
}
