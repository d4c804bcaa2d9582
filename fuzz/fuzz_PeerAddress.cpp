// Arbitrary text as a peer address: the predicates must not crash and must agree with each other.
#include "KivoWire/pairing/PeerAddress.h"

#include <cstdlib>
#include <string_view>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool loopback = PeerAddress::isLoopback(text);
    const bool tailscale = PeerAddress::isTailscale(text);
    const bool local = PeerAddress::isLocalNetwork(text);
    if (PeerAddress::isAllowedPeer(text) != (loopback || tailscale || local))
        std::abort();
    // The three kinds never overlap.
    if (int(loopback) + int(tailscale) + int(local) > 1)
        std::abort();
    return 0;
}
