/*
 * Finds where user-perceived characters end and turns outside text into log content. Grapheme ends
 * come from Qt's boundary finder, after which runs of regional indicators are paired by hand. For
 * logging, text is cut first and then escaped, and the finished pieces are spliced into a line's
 * words.
 */
#include "KivoWire/coding/Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstdio>

namespace KivoWire::Text {

namespace {

bool isRegionalIndicatorAt(const QString& text, qsizetype at)
{
    // Callers probe at position - 2 and at + 4, so an index outside the text has to answer false.
    if (at < 0 || at + 1 >= text.size() || !text[at].isHighSurrogate() || !text[at + 1].isLowSurrogate())
        return false;
    const char32_t c = QChar::surrogateToUcs4(text[at], text[at + 1]);
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

} // namespace

std::vector<qsizetype> graphemeEnds(const QString& text)
{
    std::vector<qsizetype> ends;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    while ((position = boundaries.toNextBoundary()) != -1) {
        // Drops boundaries between two indicators, which the loop below places itself; those at a
        // run's edges stay.
        if (position > 0 && !(isRegionalIndicatorAt(text, position - 2) && isRegionalIndicatorAt(text, position)))
            ends.push_back(position);
    }
    bool added = false;
    for (qsizetype at = 0; at < text.size();) {
        if (!isRegionalIndicatorAt(text, at)) {
            ++at;
            continue;
        }
        // An indicator takes two UTF-16 units, a flag four. Five indicators from 0 add 4 and 8;
        // the run's end, 10, came from the finder.
        while (isRegionalIndicatorAt(text, at + 4) && isRegionalIndicatorAt(text, at + 2)) {
            ends.push_back(at + 4);
            added = true;
            at += 4;
        }
        at += isRegionalIndicatorAt(text, at + 2) ? 4 : 2;
    }
    if (added) {
        // The added ends were appended after the finder's, so order must be restored.
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    }
    return ends;
}

std::string visibleControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Gives 0 past the end, so a truncated sequence matches no escape and is copied unchanged.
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
            i += 2;
        } else {
            out += char(byte);
        }
    }
    return out;
}

QString loggableText(std::string_view text)
{
    // Cut before escaping, so the result can be longer: 200 ESC bytes give 800 characters.
    const std::string_view kept = prefixOfAtMost(text, maxLoggedBytes);
    QString loggable = visibleText(kept);
    if (kept.size() < text.size())
        loggable += QChar(0x2026); // …
    return loggable;
}

QString LogLine::filled(std::string_view words, std::initializer_list<QString> pieces)
{
    QString line;
    std::size_t from = 0;
    for (std::size_t at = 0; at + 1 < words.size(); ++at) {
        if (words[at] != '%' || words[at + 1] < '1' || words[at + 1] > '9')
            continue;
        line += QString::fromUtf8(words.data() + from, qsizetype(at - from));
        // The index relies on LogFormat's compile-time check. One digit is read, so %12 is
        // argument 1 followed by "2".
        line += pieces.begin()[words[at + 1] - '1'];
        from = at + 2;
        ++at;
    }
    line += QString::fromUtf8(words.data() + from, qsizetype(words.size() - from));
    return line;
}

} // namespace KivoWire::Text
