// Arbitrary bytes as Tailscale's status JSON: the hosts are named, come online first and by name
// within each group, and can be sent to a phone.
#include "KivoWire/terminal/RemoteHost.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto hosts = parseTailscaleStatus(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const RemoteHost& host = hosts[i];
        if (host.name.empty() || !host.detail || host.source != RemoteHost::Source::tailscale)
            std::abort();
        if (i > 0) {
            const RemoteHost& before = hosts[i - 1];
            const bool wasOnline = before.online == true;
            const bool isOnline = host.online == true;
            if (isOnline && !wasOnline)
                std::abort();
            if (isOnline == wasOnline && host.name < before.name)
                std::abort();
        }
    }
    if (!encodeJSON(TerminalMessage{TerminalMessage::hosts{hosts}}))
        std::abort();
    return 0;
}
