/*
 * Turns one line of build output into a structured issue, or into a message for the user. The
 * issue path tries the compiler form first and the test form second; each makes a cheap check on
 * the raw bytes before paying for a QString and a regular expression, then copies the captures
 * back out as UTF-8. The failure path is separate and looks only at lines carrying the xcodebuild
 * error prefix. Nothing but the compiled patterns and the searcher outlives a call, so lines may
 * come in any order.
 */
#include "KivoWire/jobs/BuildLogParser.h"

#include "KivoWire/coding/Text.h"

#include <QRegularExpression>
#include <QString>

#include <charconv>
#include <functional>

namespace KivoWire::BuildLogParser {

namespace {

// Compiled once, on first use, and shared by every caller (matching is thread-safe).
const QRegularExpression& diagnosticPattern()
{
    static const QRegularExpression pattern = [] {
        // The column group is optional: "/a/F.swift:12: error: x" matches with group 3 unset. The
        // path group ends at the first colon, which is what separates it from the line number.
        QRegularExpression p(QStringLiteral(R"(^(\/[^:]+):(\d+):(?:(\d+):)? (error|warning): (.+)$)"));
        p.optimize();
        return p;
    }();
    return pattern;
}

constexpr std::string_view testIssueMarker = "recorded an issue at ";

const QRegularExpression& testIssuePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(R"(recorded an issue at ([^:\s]+):(\d+):(\d+): (.+)$)"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// Finds the test-issue marker fast: most lines do not contain it.
const std::boyer_moore_horspool_searcher<std::string_view::const_iterator>& markerSearcher()
{
    // The searcher holds iterators into the marker, not a copy, so the marker must have static
    // storage.
    static const std::boyer_moore_horspool_searcher searcher(testIssueMarker.begin(), testIssueMarker.end());
    return searcher;
}

std::optional<std::int64_t> decimal(QStringView digits)
{
    std::int64_t value = 0;
    for (const QChar c : digits) {
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
        // further 7 still fits (the 64-bit maximum), while an 8 gives nothing.
        if (digit < 0 || digit > 9 || value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::optional<BuildIssue> diagnostic(std::string_view line)
{
    // The pattern needs an absolute path at the start: skip the regular expression for other lines.
    if (line.empty() || line.front() != '/')
        return std::nullopt;
    const QRegularExpressionMatch match = diagnosticPattern().match(toQString(line));
    if (!match.hasMatch())
        return std::nullopt;
    BuildIssue issue;
    issue.file = match.capturedView(1).toString().toStdString();
    issue.line = decimal(match.capturedView(2)).value_or(0);
    // An unset group starts at -1. Without this test its empty text would read as 0, and a missing
    // column would become column 0.
    if (match.capturedStart(3) >= 0)
        issue.column = decimal(match.capturedView(3));
    issue.severity = match.capturedView(4) == u"error" ? BuildIssue::Severity::error : BuildIssue::Severity::warning;
    issue.message = match.capturedView(5).toString().toStdString();
    return issue;
}

std::optional<BuildIssue> testIssue(std::string_view line)
{
    const auto found = std::search(line.begin(), line.end(), markerSearcher());
    if (found == line.end())
        return std::nullopt;
    // No match can begin before the first marker.
    const QRegularExpressionMatch match = testIssuePattern().match(toQString(line.substr(std::size_t(found - line.begin()))));
    if (!match.hasMatch())
        return std::nullopt;
    BuildIssue issue;
    issue.file = match.capturedView(1).toString().toStdString();
    issue.line = decimal(match.capturedView(2)).value_or(0);
    issue.column = decimal(match.capturedView(3));
    // The test pattern captures no severity, so such an issue is an error by definition.
    issue.severity = BuildIssue::Severity::error;
    issue.message = match.capturedView(4).toString().toStdString();
    return issue;
}

} // namespace

std::optional<BuildIssue> parse(std::string_view line)
{
    // A line starting with "/" that is no diagnostic still falls through to the test form.
    if (auto issue = diagnostic(line))
        return issue;
    return testIssue(line);
}

std::optional<std::string> failureMessage(std::string_view line)
{
    if (!line.starts_with(errorPrefix))
        return std::nullopt;
    const std::string_view rest = Text::trimmingHorizontalSpace(line.substr(errorPrefix.size()));
    if (rest.starts_with("Unable to find a destination matching"))
        return std::string(destinationAdvice);
    // Searched for anywhere in the text, unlike the destination case, which must begin it.
    if (rest.find("does not contain a scheme named") != std::string_view::npos)
        return std::string(schemeAdvice);
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

} // namespace KivoWire::BuildLogParser
