/*
 * Turns lines of build output into issues with a file, line, column and severity, and picks out
 * the lines that can explain a failed build. Each line goes first to the shared parser, then
 * through the make, compiler, Go and TypeScript patterns until one fits. The parser keeps state
 * between lines: make's folder messages push and pop a stack, and relative paths are resolved
 * against its top, or against the job's folder when it is empty. Lines must therefore arrive in
 * the order the tool printed them.
 */
#include "MacKivoAgent/jobs/LinuxLogParser.h"

#include "KivoWire/jobs/BuildLogParser.h"

#include <QDir>
#include <QRegularExpression>

#include <charconv>

namespace MacKivo {

using KivoWire::BuildIssue;

namespace {

// Each caller keeps the result in a function-local static, so a pattern is compiled and optimized
// once, on first use, not for every line.
QRegularExpression compiled(const char* pattern)
{
    QRegularExpression expression(QString::fromLatin1(pattern));
    expression.optimize();
    return expression;
}

// GCC, Clang and rustc (short format) with any path: "src/main.rs:3:5: error[E0425]: text"; Meson's
// "meson.build:4:0: ERROR: text".
const QRegularExpression& compilerPattern()
{
    // The column group is optional: "a.c:4: error: x" matches with group 3 empty. The path may
    // hold spaces but no colon, and cannot start with whitespace.
    static const auto pattern = compiled(R"(^([^\s:][^:]*):(\d+):(?:(\d+):)? (error|warning|fatal error|ERROR|WARNING)(?:\[[^\]]*\])?: (.+)$)");
    return pattern;
}

// The Go compiler: "./main.go:5:2: undefined: x".
const QRegularExpression& goPattern()
{
    static const auto pattern = compiled(R"(^([^\s:]+\.go):(\d+):(\d+): (.+)$)");
    return pattern;
}

// tsc: "src/index.ts(3,7): error TS2322: text", or its pretty form "src/index.ts:3:7 - error TS2322: text".
const QRegularExpression& typeScriptPattern()
{
    static const auto pattern = compiled(R"(^([^\s(:][^(:]*\.[cm]?tsx?)(?:\((\d+),(\d+)\):|:(\d+):(\d+) -) (?:(error|warning) )?(TS\d+: .+)$)");
    return pattern;
}

// "make[1]: Entering directory '/src/lib'", "make: Leaving directory '/src/lib'".
const QRegularExpression& makeFolderPattern()
{
    static const auto pattern = compiled(R"(^g?make(?:\[\d+\])?: (Entering|Leaving) directory ['`](.+)'$)");
    return pattern;
}

// Gives 0 for an empty string or a number too large for 64 bits, so an absurd line number does not
// lose the issue.
std::int64_t number(const QString& digits)
{
    const QByteArray text = digits.toLatin1();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.constData(), text.constData() + text.size(), value);
    return error == std::errc() && end == text.constData() + text.size() ? value : 0;
}

// Nothing when the tool gave no column or it does not fit; a literal "0", as Meson prints, stays
// 0.
std::optional<std::int64_t> column(const QString& digits)
{
    if (digits.isEmpty())
        return std::nullopt;
    const std::int64_t value = number(digits);
    return value == 0 && digits != QLatin1String("0") ? std::nullopt : std::optional(value);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

LinuxLogParser::LinuxLogParser(QString folder) : m_folder(std::move(folder)) {}

// Also forgets the folders make entered, since they belong to the previous folder's output.
void LinuxLogParser::setFolder(QString folder)
{
    m_folder = std::move(folder);
    m_entered.clear();
}

// An absolute path is returned unchanged. With "/src/lib" on top of the stack, "../a.c" becomes
// "/src/a.c".
std::string LinuxLogParser::absolute(std::string_view path) const
{
    const QString text = QString::fromUtf8(path.data(), qsizetype(path.size()));
    if (text.startsWith('/'))
        return text.toStdString();
    const QString& base = m_entered.empty() ? m_folder : m_entered.back();
    // (The base is absolute: the job's folder, or one make entered, itself made absolute.)
    return QDir::cleanPath((base.startsWith('/') ? base : '/' + base) + '/' + text).toStdString();
}

std::optional<BuildIssue> LinuxLogParser::parse(std::string_view line)
{
    // Most lines are none of these: every form has a colon.
    if (line.find(':') == std::string_view::npos)
        return std::nullopt;
    if (auto issue = KivoWire::BuildLogParser::parse(line))
        return issue;
    const QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));

    if (text.startsWith(QLatin1String("make")) || text.startsWith(QLatin1String("gmake"))) {
        if (const auto match = makeFolderPattern().match(text); match.hasMatch()) {
            // The new folder is resolved against the current top before it is pushed. Leaving pops
            // without comparing names, and one with no matching entry is ignored.
            if (match.captured(1) == QLatin1String("Entering"))
                m_entered.push_back(QString::fromStdString(absolute(match.captured(2).toStdString())));
            else if (!m_entered.empty())
                m_entered.pop_back();
            return std::nullopt;
        }
    }
    // Tried before the Go pattern, which would also match "a.go:5:2: warning: x" but report it as
    // an error with "warning: " left in the text.
    if (const auto match = compilerPattern().match(text); match.hasMatch()) {
        const auto severity = match.captured(4).compare(QLatin1String("warning"), Qt::CaseInsensitive) == 0 ? BuildIssue::Severity::warning
                                                                                                          : BuildIssue::Severity::error;
        return BuildIssue{absolute(match.captured(1).toStdString()), number(match.captured(2)), column(match.captured(3)), severity,
                          match.captured(5).toStdString()};
    }
    if (const auto match = goPattern().match(text); match.hasMatch())
        return BuildIssue{absolute(match.captured(1).toStdString()), number(match.captured(2)), column(match.captured(3)),
                          BuildIssue::Severity::error, match.captured(4).toStdString()};
    if (const auto match = typeScriptPattern().match(text); match.hasMatch()) {
        // The form with parentheses fills groups 2 and 3, the pretty form 4 and 5. Without a
        // severity word the issue counts as an error.
        const bool plain = !match.captured(2).isEmpty();
        const auto severity = match.captured(6) == QLatin1String("warning") ? BuildIssue::Severity::warning : BuildIssue::Severity::error;
        return BuildIssue{absolute(match.captured(1).toStdString()), number(match.captured(plain ? 2 : 4)),
                          column(match.captured(plain ? 3 : 5)), severity, match.captured(7).toStdString()};
    }
    return std::nullopt;
}

// Takes the issue already parsed from the same line. The prefixes catch failures that name no
// source position, such as "error: x"; a warning gives nothing unless its line starts with one of
// them.
std::optional<std::string> LinuxLogParser::failureMessage(std::string_view line, const std::optional<BuildIssue>& issue)
{
    const std::string_view text = trimmed(line);
    if ((issue && issue->severity == BuildIssue::Severity::error) || text.starts_with("error:") || text.starts_with("error[")
        || text.starts_with("CMake Error") || text.starts_with("npm ERR!") || text.starts_with("ERROR:"))
        return std::string(text);
    return std::nullopt;
}

} // namespace MacKivo
