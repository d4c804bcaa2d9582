// Arbitrary bytes as the simulator list: the result always ends with the Mac itself, and every
// other entry is an iOS simulator destination.
#include "KivoWire/jobs/Destinations.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto list = parseDestinations(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (list.empty() || list.back() != "platform=macOS")
        std::abort();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        if (!list[i].starts_with("platform=iOS Simulator,name=") || list[i].find(",OS=") == std::string::npos)
            std::abort();
    }
    return 0;
}
