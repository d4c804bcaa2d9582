#pragma once

// Small text helpers shared by the parsers: trimming of horizontal white space in UTF-8 text, and
// outside text made safe to write into a log line.

#include <string>
#include <string_view>

namespace KivoWire::Text {

// The length in bytes of the horizontal white-space character (tab or a Unicode space separator,
// category Zs) that starts `text`, or 0 when it starts with something else.
constexpr std::size_t horizontalSpaceAt(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto b = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (b(0) == ' ' || b(0) == '\t')
        return 1;
    if (b(0) == 0xC2 && b(1) == 0xA0) // U+00A0
        return 2;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) // U+1680
        return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) // U+2000–U+200A, U+202F
        return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) // U+205F
        return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) // U+3000
        return 3;
    return 0;
}

// The length in bytes of the horizontal white-space character that ends `text`, or 0.
constexpr std::size_t horizontalSpaceBefore(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        if (horizontalSpaceAt(text.substr(text.size() - length)) == length)
            return length;
    }
    return 0;
}

// `text` without tabs and Unicode space separators at either end; line breaks stay.
constexpr std::string_view trimmingHorizontalSpace(std::string_view text)
{
    while (const std::size_t n = horizontalSpaceAt(text))
        text.remove_prefix(n);
    while (const std::size_t n = horizontalSpaceBefore(text))
        text.remove_suffix(n);
    return text;
}

// `text` (UTF-8) with every control character written as a visible escape: "\n", "\r", "\t",
// "\x1B" for the other C0 characters and DEL, "\u{85}" for C1 characters and the line and paragraph
// separators. Text from a peer then cannot start a line of its own or drive a terminal when logged.
std::string visibleControls(std::string_view text);

} // namespace KivoWire::Text
