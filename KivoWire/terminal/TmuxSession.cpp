/*
 * Reads tmux's session listing into TmuxSession values and reduces requested session names to a
 * small set of characters. A listing is split into lines and each line into tab-separated fields,
 * whose numbers must parse completely; a line that fails is skipped and the rest are still read.
 */
#include "KivoWire/terminal/TmuxSession.h"

#include "KivoWire/coding/Text.h"

#include <QString>

#include <charconv>
#include <cmath>
#include <optional>

namespace KivoWire {

namespace {

// Neighbouring separators give empty pieces, and an empty text gives one empty piece, so a field
// left blank still counts towards the number of fields.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

// A decimal number filling the whole field, with an optional sign.
template <class T>
std::optional<T> parseNumber(std::string_view field)
{
    // from_chars takes a minus sign but no plus, so one plus is removed here: "+5" gives 5, while
    // "+-5" keeps its plus and fails.
    if (field.starts_with('+') && field.size() > 1 && field[1] != '-')
        field.remove_prefix(1);
    if (field.empty())
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Refuses a number out of range for T as well as one with bytes left over, such as "3x".
    if (error != std::errc{} || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

} // namespace

std::vector<TmuxSession> TmuxSession::parseList(std::string_view text)
{
    std::vector<TmuxSession> sessions;
    for (const std::string_view line : split(text, '\n')) {
        if (line.empty())
            continue;
        const auto fields = split(line, '\t');
        if (fields.size() != 4)
            continue;
        const auto windows = parseNumber<std::int64_t>(fields[1]);
        const auto attached = parseNumber<std::int64_t>(fields[2]);
        const auto activity = parseNumber<double>(fields[3]);
        // A time that is not finite cannot be sent on, and would take the whole listing with it.
        if (!windows || !attached || !activity || !std::isfinite(*activity))
            continue;
        sessions.push_back(TmuxSession{std::string(fields[0]), *windows, *attached, Date::fromUnixSeconds(*activity)});
    }
    return sessions;
}

std::string safeSessionName(std::string_view name)
{
    const QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
    std::string result;
    result.reserve(name.size());
    qsizetype start = 0;
    for (const qsizetype end : Text::graphemeEnds(text)) {
        const QChar first = text[start];
        const char16_t c = first.unicode();
        // A character longer than one UTF-16 unit, such as a letter followed by a combining mark,
        // becomes a single dash as a whole.
        const bool kept = end - start == 1
            && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_');
        result.push_back(kept ? char(c) : '-');
        start = end;
    }
    return result.empty() ? std::string("main") : result;
}

} // namespace KivoWire
