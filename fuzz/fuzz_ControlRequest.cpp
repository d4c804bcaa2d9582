// Arbitrary bytes as what a command-line client writes to the agent's control socket, read the way
// the agent reads it: line by line, each line one request. A request that decodes must encode and
// decode back to itself; nothing may crash.
#include "MacKivoAgent/cli/ControlProtocol.h"

#include <cstdlib>

using namespace KivoWire;
using MacKivo::Cli::Request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& line : input.split('\n')) {
        const auto request = decodeJSON<Request>(line.trimmed());
        if (!request)
            continue;
        const auto text = encodeJSON(*request);
        if (!text)
            std::abort();
        const auto back = decodeJSON<Request>(*text);
        if (!back || !(*back == *request))
            std::abort();
    }
    return 0;
}
