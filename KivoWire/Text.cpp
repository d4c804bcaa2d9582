/*
 * Walks the UTF-8 text once, replacing control characters with escapes and copying other bytes as
 * they are, so ordinary multi-byte characters come through whole.
 */
#include "Text.h"

#include <cstdio>

namespace KivoWire::Text {

std::string visibleControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Reads as 0 past the end, so a sequence cut short there matches neither multi-byte case.
        const auto next = [&](std::size_t k) -> unsigned { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) { // U+0080–U+009F
            std::snprintf(escape, sizeof escape, "\\u{%X}", next(1));
            out += escape;
            i += 1;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) { // U+2028, U+2029
            out += next(2) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
            // Skips the two continuation bytes; the loop itself steps over the first.
            i += 2;
        } else {
            out += char(byte);
        }
    }
    return out;
}

} // namespace KivoWire::Text
