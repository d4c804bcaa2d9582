/*
 * Table-driven checks of two functions: one turns a line of build output into an optional
 * BuildIssue, the other turns an xcodebuild error line into an optional text for the user. Each
 * slot ending in _data fills a table, and Qt Test then runs the slot of the same name without that
 * ending once per row. The running slot fetches its columns by name, calls the parser with the
 * line as UTF-8 and compares field by field. Rows for lines that must not match carry filler
 * values after the false flag.
 */
#include "KivoWire/jobs/BuildLogParser.h"

#include <QTest>

using namespace KivoWire;

class tst_BuildLogParser : public QObject {
    Q_OBJECT

private slots:
    // Values streamed into a row must follow the order and exact type of the columns. That is why
    // the numbers carry the ll suffix: a plain int would not match a qint64 column.
    void issues_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("lineNumber");
        QTest::addColumn<qint64>("column"); // -1: absent
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("message");

        QTest::newRow("clang error with column")
            << "/Users/ada/Orbit/Sources/Parser.swift:42:17: error: cannot find 'tokens' in scope" << true
            << "/Users/ada/Orbit/Sources/Parser.swift" << 42ll << 17ll << true << "cannot find 'tokens' in scope";
        // A single number after the path is the line, so the column is absent, written as -1.
        QTest::newRow("warning without column")
            << "/Users/ada/Orbit/Sources/Parser.swift:42: warning: variable 'x' was never mutated" << true
            << "/Users/ada/Orbit/Sources/Parser.swift" << 42ll << -1ll << false << "variable 'x' was never mutated";
        // The message is everything after the severity, so neither later colons nor the word
        // "note:" cut it short.
        QTest::newRow("message keeps its colons")
            << "/a/b.c:1:2: error: expected ':' here: see note: below" << true << "/a/b.c" << 1ll << 2ll << true
            << "expected ':' here: see note: below";
        QTest::newRow("path with spaces") << "/Users/ada/My Project/a b.m:7:1: warning: deprecated" << true
                                          << "/Users/ada/My Project/a b.m" << 7ll << 1ll << false << "deprecated";
        // Twenty digits do not fit in 64 bits. The line still counts as an issue: its number falls
        // back to 0 while column 3 is kept.
        QTest::newRow("line number too large") << "/a.swift:99999999999999999999:3: error: huge" << true << "/a.swift" << 0ll << 3ll
                                               << true << "huge";
        QTest::newRow("column too large") << "/a.swift:5:99999999999999999999: error: wide" << true << "/a.swift" << 5ll << -1ll
                                          << true << "wide";
        // This is the highest qint64 value, so the overflow fallback must not set in at or below
        // it.
        QTest::newRow("largest line") << "/a.swift:9223372036854775807: error: m" << true << "/a.swift" << 9223372036854775807ll
                                      << -1ll << true << "m";
        // A compiler diagnostic needs a path that begins with a slash at the very start of the
        // line. The "indented" row below fails for the same reason.
        QTest::newRow("relative path") << "Sources/Parser.swift:42:17: error: oops" << false << "" << 0ll << -1ll << false << "";
        QTest::newRow("note") << "/a/b.swift:3:4: note: declared here" << false << "" << 0ll << -1ll << false << "";
        QTest::newRow("upper-case severity") << "/a/b.swift:3:4: Error: x" << false << "" << 0ll << -1ll << false << "";
        // Nothing follows the severity, so there is no issue at all instead of one with an empty
        // message.
        QTest::newRow("no message") << "/a/b.swift:3:4: error: " << false << "" << 0ll << -1ll << false << "";
        QTest::newRow("indented") << "    /a/b.swift:3:4: error: x" << false << "" << 0ll << -1ll << false << "";
        QTest::newRow("colon in path") << "/a:b/c.swift:3:4: error: x" << false << "" << 0ll << -1ll << false << "";
        QTest::newRow("plain output") << "CompileSwift normal arm64 /Users/ada/Orbit/Sources/Parser.swift" << false << "" << 0ll
                                      << -1ll << false << "";
        QTest::newRow("empty") << "" << false << "" << 0ll << -1ll << false << "";

        // The second pattern is found in the middle of a line, takes a bare file name and yields
        // an error, although the line names no severity.
        QTest::newRow("test issue with prefix")
            << "Test Case '-[OrbitTests testParse]' recorded an issue at ParserTests.swift:88:9: Expectation failed: 1 == 2"
            << true << "ParserTests.swift" << 88ll << 9ll << true << "Expectation failed: 1 == 2";
        QTest::newRow("test issue alone") << "recorded an issue at T.swift:1:2: m" << true << "T.swift" << 1ll << 2ll << true << "m";
        QTest::newRow("test issue, second occurrence matches")
            << "x recorded an issue at bad file:1:2: y recorded an issue at T.swift:3:4: z" << true << "T.swift" << 3ll << 4ll << true
            << "z";
        QTest::newRow("test issue with huge line") << "recorded an issue at T.swift:99999999999999999999:2: m" << true << "T.swift"
                                                   << 0ll << 2ll << true << "m";
        // Here the column is required, unlike in a compiler diagnostic.
        QTest::newRow("test issue without column") << "recorded an issue at T.swift:1: m" << false << "" << 0ll << -1ll << false << "";
        // The line fits both patterns. Taking the diagnostic gives 5:6 and a warning; the other
        // pattern would have given U.swift at 7:8 as an error.
        QTest::newRow("both patterns: diagnostic wins")
            << "/a/T.swift:5:6: warning: recorded an issue at U.swift:7:8: m" << true << "/a/T.swift" << 5ll << 6ll << false
            << "recorded an issue at U.swift:7:8: m";
        QTest::newRow("non-ASCII") << QString::fromUtf8("/Users/ada/Übung/Größe.swift:1:2: error: „Ärger“") << true
                                   << QString::fromUtf8("/Users/ada/Übung/Größe.swift") << 1ll << 2ll << true
                                   << QString::fromUtf8("„Ärger“");
    }
    void issues()
    {
        QFETCH(QString, line);
        QFETCH(bool, found);
        const auto issue = BuildLogParser::parse(line.toStdString());
        QCOMPARE(issue.has_value(), found);
        // A mismatch has already ended the test above, so an empty result here was expected and
        // the filler columns are not read.
        if (!issue)
            return;
        QFETCH(QString, file);
        QFETCH(qint64, lineNumber);
        QFETCH(qint64, column);
        QFETCH(bool, error);
        QFETCH(QString, message);
        QCOMPARE(QString::fromStdString(issue->file), file);
        QCOMPARE(qint64(issue->line), lineNumber);
        // Any value from 0 up means a column must be present; only a negative one means absent.
        QCOMPARE(issue->column.has_value(), column >= 0);
        if (issue->column)
            QCOMPARE(qint64(*issue->column), column);
        QCOMPARE(issue->severity, error ? BuildIssue::Severity::error : BuildIssue::Severity::warning);
        QCOMPARE(QString::fromStdString(issue->message), message);
    }

    // Parsing keeps no memory of earlier lines: a repeated line is reported again, with an equal
    // result.
    void sameLineTwiceGivesTwoEqualIssues()
    {
        const std::string line = "/a.c:1:1: error: e";
        QVERIFY(BuildLogParser::parse(line) == BuildLogParser::parse(line));
    }

    void failureMessages_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("message"); // null: none
        // The advice constants are turned into QString with an explicit size, so nothing here
        // depends on a terminating zero.
        const QString destination = QString::fromUtf8(BuildLogParser::destinationAdvice.data(), BuildLogParser::destinationAdvice.size());
        const QString scheme = QString::fromUtf8(BuildLogParser::schemeAdvice.data(), BuildLogParser::schemeAdvice.size());
        // A recognised problem is replaced by fixed advice; the original wording does not come
        // through.
        QTest::newRow("destination") << "xcodebuild: error: Unable to find a destination matching the provided destination specifier:"
                                     << destination;
        // Spaces and tabs after the prefix are skipped before the destination marker is looked
        // for.
        QTest::newRow("destination after spaces") << "xcodebuild: error:   \tUnable to find a destination matching" << destination;
        QTest::newRow("scheme") << "xcodebuild: error: The workspace named \"Orbit\" does not contain a scheme named \"Orbitt\"." << scheme;
        // The scheme marker may stand anywhere in the text, whereas the destination marker counts
        // only at its start, as the last row shows.
        QTest::newRow("scheme anywhere") << "xcodebuild: error: x does not contain a scheme named" << scheme;
        QTest::newRow("other error, trimmed") << "xcodebuild: error:  \t'Orbit.xcodeproj' does not exist. \t"
                                              << "'Orbit.xcodeproj' does not exist.";
        // Text that is empty after trimming means no message, hence the null QString.
        QTest::newRow("only spaces") << "xcodebuild: error:    " << QString();
        QTest::newRow("nothing after prefix") << "xcodebuild: error: " << QString();
        QTest::newRow("prefix not at the start") << "  xcodebuild: error: boom" << QString();
        QTest::newRow("case matters") << "Xcodebuild: error: boom" << QString();
        QTest::newRow("other tool") << "clang: error: linker command failed" << QString();
        QTest::newRow("destination marker not at the start") << "xcodebuild: error: Note: Unable to find a destination matching"
                                                             << "Note: Unable to find a destination matching";
    }
    void failureMessages()
    {
        QFETCH(QString, line);
        QFETCH(QString, message);
        const auto got = BuildLogParser::failureMessage(line.toStdString());
        // isNull, not isEmpty, separates "no message" from a message that is empty, so rows must
        // use QString() for none.
        QCOMPARE(got.has_value(), !message.isNull());
        if (got)
            QCOMPARE(QString::fromStdString(*got), message);
    }
};

// No application object is created, as nothing in these tests needs an event loop.
QTEST_APPLESS_MAIN(tst_BuildLogParser)
#include "tst_BuildLogParser.moc"
