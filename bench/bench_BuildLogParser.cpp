// The build log parser over a 1,000,000-line xcodebuild log, beside `grep -cE` with the same
// diagnostic pattern over the same file, run and timed in the same process. The counter "x_grep"
// is the parser's time in multiples of grep's (below 1: faster than grep).
// The engine choice is measured too: the diagnostic pattern over the log's lines that begin with
// "/" (the only ones the parser hands to it), with QRegularExpression and with std::regex.
#include "KivoWire/jobs/BuildLogParser.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>

using namespace KivoWire;

namespace {

constexpr int logLines = 1'000'000;
const QString grepPattern = QStringLiteral("^(/[^:]+):([0-9]+):(([0-9]+):)? (error|warning): (.+)$");

// A log shaped like a real build and test run: mostly compiler invocations and progress lines,
// some diagnostics with their source excerpts, notes, test results and a few test issues.
QByteArray makeLog()
{
    std::mt19937 random(42);
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const std::string root = "/Users/ada/src/Orbit";
    const std::string toolchain = "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/";
    QByteArray log;
    log.reserve(qsizetype(logLines) * 120);
    for (int i = 0; i < logLines; ++i) {
        const std::string file = root + "/Sources/Module" + std::to_string(pick(40)) + "/File" + std::to_string(pick(300)) + ".swift";
        const int kind = pick(1000);
        std::string line;
        if (kind < 300)
            line = "CompileSwift normal arm64 " + file + " (in target 'Orbit' from project 'Orbit')";
        else if (kind < 420)
            line = "    cd " + root;
        else if (kind < 560)
            line = "    " + toolchain + "swift-frontend -frontend -c -primary-file " + file + " -target arm64-apple-macos14.0 -Onone -module-name Orbit";
        else if (kind < 700)
            line = "Test Case '-[OrbitTests.ParserTests testCase" + std::to_string(pick(500)) + "]' passed (0." + std::to_string(pick(999)) + " seconds).";
        else if (kind < 780)
            line = "Test Case '-[OrbitTests.ParserTests testCase" + std::to_string(pick(500)) + "]' started.";
        else if (kind < 830)
            line = "        let tokens = try lexer.tokenize(source, options: .default)";
        else if (kind < 860)
            line = "                     ^~~~~~";
        else if (kind < 900)
            line = file + ":" + std::to_string(pick(900) + 1) + ":" + std::to_string(pick(80) + 1)
                + ": warning: variable 'tokens' was never mutated; consider changing to 'let' constant";
        else if (kind < 910)
            line = file + ":" + std::to_string(pick(900) + 1) + ":" + std::to_string(pick(80) + 1) + ": error: cannot find 'lexer' in scope";
        else if (kind < 915)
            line = file + ":" + std::to_string(pick(900) + 1) + ": warning: 'init()' is deprecated: use init(options:)";
        else if (kind < 940)
            line = file + ":" + std::to_string(pick(900) + 1) + ":" + std::to_string(pick(80) + 1) + ": note: did you mean 'lexer2'?";
        else if (kind < 945)
            line = "Test parse() recorded an issue at ParserTests.swift:" + std::to_string(pick(300) + 1) + ":9: Expectation failed: (count → 3) == 4";
        else if (kind < 946)
            line = "xcodebuild: error: Unable to find a destination matching the provided destination specifier:";
        else if (kind < 990)
            line = "Ld " + root + "/Build/Products/Debug/Orbit normal (in target 'Orbit' from project 'Orbit')";
        else
            line = "** BUILD SUCCEEDED ** [" + std::to_string(pick(100)) + ".2 sec]";
        log.append(line.data(), qsizetype(line.size()));
        log.append('\n');
    }
    return log;
}

struct LogFile {
    QTemporaryDir dir;
    QString path;
    LogFile()
    {
        path = dir.filePath("build.log");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(makeLog());
    }
};

const LogFile& logFile()
{
    static const LogFile file;
    return file;
}

struct Counts {
    long long lines = 0;
    long long diagnostics = 0;
    long long testIssues = 0;
    long long failures = 0;
};

// Calls `onLine` for every line of the file (without its line feed), reading it in 256 KiB
// blocks the way a consumer of a tool's output does; a line cut by a block end is carried over.
template <class F>
long long forEachLine(const QString& path, F&& onLine)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    constexpr qsizetype blockSize = 256 * 1024;
    QByteArray buffer(blockSize * 2, Qt::Uninitialized);
    qsizetype kept = 0;
    long long lines = 0;
    for (;;) {
        if (buffer.size() - kept < blockSize)
            buffer.resize(kept + blockSize);
        const qint64 got = file.read(buffer.data() + kept, blockSize);
        if (got <= 0)
            break;
        const char* at = buffer.constData();
        const char* const end = at + kept + got;
        while (const char* newline = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)))) {
            onLine(std::string_view(at, std::size_t(newline - at)));
            ++lines;
            at = newline + 1;
        }
        kept = end - at;
        std::memmove(buffer.data(), at, std::size_t(kept));
    }
    if (kept > 0) {
        onLine(std::string_view(buffer.constData(), std::size_t(kept)));
        ++lines;
    }
    return lines;
}

// What the job service does with a build's output: hand every line to both functions.
Counts parseFile(const QString& path)
{
    Counts counts;
    counts.lines = forEachLine(path, [&](std::string_view line) {
        if (const auto issue = BuildLogParser::parse(line)) {
            if (line.front() == '/')
                ++counts.diagnostics;
            else
                ++counts.testIssues;
        }
        if (BuildLogParser::failureMessage(line))
            ++counts.failures;
    });
    return counts;
}

// `grep -cE` with the diagnostic pattern: the number of matching lines, or -1.
long long grepCount(const QString& path)
{
    QProcess grep;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C"); // grep's fastest mode: bytes, no multibyte decoding
    grep.setProcessEnvironment(environment);
    grep.start("grep", {"-cE", grepPattern, path});
    if (!grep.waitForFinished(-1) || grep.exitStatus() != QProcess::NormalExit)
        return -1;
    return grep.readAllStandardOutput().trimmed().toLongLong();
}

template <class F>
double seconds(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseBuildLog(benchmark::State& state)
{
    const QString& path = logFile().path;
    Counts counts;
    double parserSeconds = 0;
    double grepSeconds = 0;
    long long grepped = 0;
    for (auto _ : state) {
        // Alternate with grep so that both see the same machine load.
        parserSeconds += seconds([&] { counts = parseFile(path); });
        state.PauseTiming();
        grepSeconds += seconds([&] { grepped = grepCount(path); });
        state.ResumeTiming();
    }
    if (grepped != counts.diagnostics)
        state.SkipWithError("the parser and grep disagree on the number of diagnostics");
    state.SetItemsProcessed(state.iterations() * counts.lines);
    state.counters["diagnostics"] = double(counts.diagnostics);
    state.counters["test_issues"] = double(counts.testIssues);
    state.counters["grep_lines_per_s"] = double(counts.lines) * double(state.iterations()) / grepSeconds;
    state.counters["x_grep"] = parserSeconds / grepSeconds;
}
BENCHMARK(BM_ParseBuildLog)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: only reading the file and finding the line ends.
void BM_SplitLinesOnly(benchmark::State& state)
{
    const QString& path = logFile().path;
    long long lines = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(lines = forEachLine(path, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); }));
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_SplitLinesOnly)->Unit(benchmark::kMillisecond);

std::vector<std::string> candidateLines()
{
    std::vector<std::string> lines;
    forEachLine(logFile().path, [&](std::string_view line) {
        if (!line.empty() && line.front() == '/' && lines.size() < 50'000)
            lines.emplace_back(line);
    });
    return lines;
}

void BM_DiagnosticPattern_QRegularExpression(benchmark::State& state)
{
    const auto lines = candidateLines();
    QRegularExpression pattern(R"(^(\/[^:]+):(\d+):(?:(\d+):)? (error|warning): (.+)$)");
    pattern.optimize();
    long long matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (const auto& line : lines)
            matches += pattern.match(QString::fromUtf8(line.data(), qsizetype(line.size()))).hasMatch();
    }
    state.SetItemsProcessed(state.iterations() * qsizetype(lines.size()));
    state.counters["matches"] = double(matches);
}
BENCHMARK(BM_DiagnosticPattern_QRegularExpression)->Unit(benchmark::kMillisecond);

void BM_DiagnosticPattern_StdRegex(benchmark::State& state)
{
    const auto lines = candidateLines();
    const std::regex pattern(R"(^(\/[^:]+):(\d+):(?:(\d+):)? (error|warning): (.+)$)", std::regex::optimize);
    long long matches = 0;
    for (auto _ : state) {
        matches = 0;
        std::smatch match;
        for (const auto& line : lines)
            matches += std::regex_match(line, match, pattern);
    }
    state.SetItemsProcessed(state.iterations() * qsizetype(lines.size()));
    state.counters["matches"] = double(matches);
}
BENCHMARK(BM_DiagnosticPattern_StdRegex)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
