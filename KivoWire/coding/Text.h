#pragma once

// Small text helpers shared by the parsers and the vocabularies: horizontal white space, the
// user-perceived characters of a text, and outside text made safe to write into a log line.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace KivoWire::Text {

// Horizontal white space: tab and the Unicode space separators (category Zs). Line breaks are not
// among them. The one definition, for UTF-8 and UTF-16 text alike.
constexpr bool isHorizontalSpace(char32_t c)
{
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

// The length in bytes of the horizontal white-space character that starts `text` (UTF-8), or 0 when
// it starts with something else.
constexpr std::size_t horizontalSpaceAt(std::string_view text)
{
    const auto b = [&](std::size_t i) -> char32_t { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (text.empty())
        return 0;
    // Every such character is one byte (tab, space), two (U+00A0) or three long.
    if (b(0) < 0x80)
        return isHorizontalSpace(b(0)) ? 1 : 0;
    if ((b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
        return isHorizontalSpace((b(0) & 0x1F) << 6 | (b(1) & 0x3F)) ? 2 : 0;
    if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
        return isHorizontalSpace((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)) ? 3 : 0;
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

// The end (in UTF-16 units) of every user-perceived character (grapheme cluster) of `text`, in
// order; the last is text.size(). Qt 6.4 pairs the regional indicators of flags wrongly when they
// follow an emoji ("😀🇫🇷🇩🇪"), so inside a run of regional indicators the ends are placed here:
// after every second one, counted from the start of the run.
std::vector<qsizetype> graphemeEnds(const QString& text);

// The longest start of `text` (UTF-8) of at most `maxBytes` bytes that does not end inside a
// character: a field cut to a size without breaking its encoding.
constexpr std::string_view prefixOfAtMost(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t end = maxBytes;
    // Back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// `text` (UTF-8) with every control character written as a visible escape: "\n", "\r", "\t",
// "\x1B" for the other C0 characters and DEL, "\u{85}" for C1 characters and the line and paragraph
// separators. Text from a peer then cannot start a line of its own or drive a terminal when logged.
std::string visibleControls(std::string_view text);
// The same, as the QString a log line or a printed row is made of.
inline QString visibleText(std::string_view text) { return QString::fromStdString(visibleControls(text)); }

} // namespace KivoWire::Text
