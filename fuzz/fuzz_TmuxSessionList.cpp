// Arbitrary text as tmux's session listing: every session read from it has a name without tabs or
// line feeds and can be sent to a phone.
#include "KivoWire/terminal/TerminalMessage.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto sessions = TmuxSession::parseList(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const TmuxSession& session : sessions) {
        if (session.name.find_first_of("\t\n") != std::string::npos)
            std::abort();
    }
    if (!encodeJSON(TerminalMessage{TerminalMessage::sessions{sessions}}))
        std::abort();
    return 0;
}
