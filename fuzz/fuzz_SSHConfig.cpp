// Arbitrary text as an ssh configuration: every host is a distinct, non-empty alias without
// wildcards or negation, from the ssh configuration, with no reachability yet.
#include "KivoWire/terminal/RemoteHost.h"

#include <cstdlib>
#include <set>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto hosts = parseSSHConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    std::set<std::string> names;
    for (const RemoteHost& host : hosts) {
        if (host.name.empty() || host.name.find_first_of("*? \t\r\n") != std::string::npos || host.name.front() == '!')
            std::abort();
        if (!names.insert(host.name).second || host.source != RemoteHost::Source::sshConfig || host.online)
            std::abort();
    }
    return 0;
}
