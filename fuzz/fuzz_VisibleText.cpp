// Arbitrary bytes as a name or text a phone sends, written into a log line: what comes out holds no
// control character (C0, DEL, C1, line or paragraph separator), and text without any is unchanged.
#include "KivoWire/coding/Text.h"

#include <cstdlib>
#include <string_view>

namespace {

bool holdsControl(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
        if (at(0) < 0x20 || at(0) == 0x7F || (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F)
            || (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string out = KivoWire::Text::visibleControls(input);
    if (holdsControl(out))
        std::abort();
    if (!holdsControl(input) && out != input)
        std::abort();
    return 0;
}
