#pragma once

// Small text helpers shared by the parsers and the vocabularies: horizontal white space, the
// user-perceived characters of a text, and outside text made safe to write into a log line.

#include <QString>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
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

// How much of one outside text a log line holds, in bytes of the text as it came.
inline constexpr std::size_t maxLoggedBytes = 200;

// Outside text (a device name, a preset name, a tool's message) as a log line holds it: at most its
// first maxLoggedBytes bytes, cut between characters and followed by "…" when cut, with every
// control character made visible. A line feed cannot start a forged line, nor a huge name flood
// the log.
QString loggableText(std::string_view text);

namespace LogCheck {
// Not constexpr: a LogFormat that calls one does not compile, and the name says why.
inline void placeholderWithoutArgument() {}
inline void argumentWithoutPlaceholder() {}
} // namespace LogCheck

// The words of a log line: a constant of the agent's own (a literal), with %1 … %9 standing for its
// arguments. That every placeholder has its argument and every argument its placeholder is checked
// when compiled.
template <typename... Args>
class LogFormat {
public:
    consteval LogFormat(const char* words) : m_words(words)
    {
        std::array<bool, sizeof...(Args)> used{};
        for (std::size_t at = 0; at + 1 < m_words.size(); ++at) {
            if (m_words[at] != '%' || m_words[at + 1] < '1' || m_words[at + 1] > '9')
                continue;
            const auto argument = std::size_t(m_words[at + 1] - '1');
            if (argument >= used.size())
                LogCheck::placeholderWithoutArgument();
            else
                used[argument] = true;
        }
        for (const bool isUsed : used) {
            if (!isUsed)
                LogCheck::argumentWithoutPlaceholder();
        }
    }
    constexpr std::string_view words() const { return m_words; }

private:
    std::string_view m_words;
};

// One line of the agent's log, or a part of one: its words with the arguments in place of %1 … %9.
// A text argument (std::string, string_view, literal, QString) is outside text and goes in through
// loggableText; an integer goes in as its digits; a LogLine goes in as it is. The services' and
// the server's logs take lines only in this form, so outside text has no way into them but
// loggableText.
class LogLine {
public:
    template <typename... Args>
    LogLine(LogFormat<std::type_identity_t<Args>...> format, const Args&... args)
        : m_text(filled(format.words(), {piece(args)...}))
    {
    }
    const QString& text() const { return m_text; }

private:
    template <typename T>
    static QString piece(const T& argument)
    {
        if constexpr (std::is_same_v<T, LogLine>)
            return argument.m_text;
        else if constexpr (std::is_same_v<T, QString>)
            return loggableText(argument.toStdString());
        else if constexpr (std::is_convertible_v<const T&, std::string_view>)
            return loggableText(argument);
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>)
            return QString::number(static_cast<qlonglong>(argument));
        else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
            return QString::number(static_cast<qulonglong>(argument));
        else
            static_assert(sizeof(T) == 0, "a log line takes texts, integers and log lines");
    }
    // `words` with %n replaced by pieces[n - 1], once, left to right: a piece is never read again.
    static QString filled(std::string_view words, std::initializer_list<QString> pieces);

    QString m_text;
};

// Where a part of the agent writes its log: set to any function that takes a finished line, and
// called with the words of a line and their arguments (or a LogLine), never with a text of its own.
class LogSink {
public:
    LogSink() = default;
    template <typename Write>
        requires std::is_invocable_v<Write&, const QString&>
    LogSink(Write write) : m_write(std::move(write))
    {
    }

    template <typename... Args>
    void operator()(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const
    {
        (*this)(LogLine(format, args...));
    }
    void operator()(const LogLine& line) const
    {
        if (m_write)
            m_write(line.text());
    }

private:
    std::function<void(const QString&)> m_write;
};

} // namespace KivoWire::Text
