// The text helpers: one definition of horizontal white space, user-perceived characters, and outside
// text made visible for a log line.
#include "KivoWire/coding/Text.h"

#include <QTest>

using namespace KivoWire;

// A log takes its words as a constant and outside text only as an argument: a text made at run time
// does not fit where a line is expected.
static_assert(!std::is_constructible_v<Text::LogLine, QString> && !std::is_constructible_v<Text::LogLine, std::string>);
// The sink refuses run-time strings as well, so nobody can get round the rule by calling it
// directly instead of building a LogLine first.
static_assert(!std::is_invocable_v<const Text::LogSink&, QString> && !std::is_invocable_v<const Text::LogSink&, std::string>);
// Without this check, a sink that could not be called at all would also satisfy the two refusals
// above.
static_assert(std::is_invocable_v<const Text::LogSink&, Text::LogLine>);

// Qt Test pairs each slot with the slot of the same name ending in _data, and runs it once for
// each row that slot adds.
class tst_Text : public QObject {
    Q_OBJECT

private slots:
    // The definition agrees with Unicode's space separators (as Qt knows them) for every code point,
    // and the UTF-8 reading agrees with it.
    void horizontalSpaceIsTabAndSpaceSeparators()
    {
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            // Surrogates have no UTF-8 encoding, so comparing the two readings would mean nothing
            // for them.
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            // Unicode classes the tab as a control character, not a separator, so it has to be
            // added by hand.
            const bool expected = c == U'\t' || QChar::category(c) == QChar::Separator_Space;
            if (Text::isHorizontalSpace(c) != expected)
                QFAIL(qPrintable(QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'))));
            // One QChar holds a single UTF-16 unit, so the UTF-8 reading is checked only below
            // U+10000.
            if (c < 0x10000) {
                const QByteArray utf8 = QString(QChar(char16_t(c))).toUtf8();
                // The result is the byte length of the space at the start, or zero: 1 for U+0020,
                // 2 for U+00A0, 3 for U+3000. The size is passed explicitly because c = 0 gives a
                // NUL byte, which a C string would read as its end.
                QCOMPARE(Text::horizontalSpaceAt(std::string_view(utf8.constData(), std::size_t(utf8.size()))),
                         expected ? std::size_t(utf8.size()) : std::size_t(0));
            }
        }
        // U+00A0 goes from the front and U+3000 from the back, while the space between the letters
        // stays.
        QCOMPARE(Text::trimmingHorizontalSpace("\t\xc2\xa0 a b\xe3\x80\x80 "), std::string_view("a b"));
        QCOMPARE(Text::trimmingHorizontalSpace("\na\n"), std::string_view("\na\n"));
    }

    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        // Empty text has no ends at all, not one end at 0, which is why the test looks at the last
        // end only when the count is above zero.
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("letters") << "abc" << 3;
        QTest::newRow("combining accent") << QString::fromUtf8("e\xcc\x81") << 1;
        QTest::newRow("emoji family") << QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7") << 1;
        // Regional indicators pair up from the first one: one emoji plus four indicators gives 1 +
        // 2 = 3.
        QTest::newRow("emoji then two flags") << QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa") << 3;
        QTest::newRow("three lone regional indicators") << QString::fromUtf8("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9") << 2;
        QTest::newRow("CR LF") << "\r\n" << 1;
    }
    void graphemes()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        const auto ends = Text::graphemeEnds(text);
        QCOMPARE(int(ends.size()), count);
        if (count > 0)
            QCOMPARE(ends.back(), text.size());
        // The last end equals the text's size, so ascending order also means that no end lies
        // beyond the text.
        QVERIFY(std::ranges::is_sorted(ends));
    }

    void visibleControls_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("visible");
        QTest::newRow("plain") << QByteArray("Anna's phone") << QByteArray("Anna's phone");
        QTest::newRow("non-ASCII") << QByteArray("T\xc3\xa9l\xc3\xa9phone \xf0\x9f\x98\x80") << QByteArray("T\xc3\xa9l\xc3\xa9phone \xf0\x9f\x98\x80");
        QTest::newRow("line feed") << QByteArray("a\nListening on port 1") << QByteArray("a\\nListening on port 1");
        QTest::newRow("CR and tab") << QByteArray("a\rb\tc") << QByteArray("a\\rb\\tc");
        QTest::newRow("terminal escape") << QByteArray("\x1b[2Jx") << QByteArray("\\x1B[2Jx");
        // The explicit length of 4 keeps the bytes from the NUL onwards, which the constructor
        // would otherwise drop.
        QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\x00b\\x7F");
        // The literal is split because a hex escape takes every hex digit after it and would
        // swallow the b.
        QTest::newRow("C1 next line") << QByteArray("a\xc2\x85" "b") << QByteArray("a\\u{85}b");
        QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8" "b\xe2\x80\xa9") << QByteArray("a\\u{2028}b\\u{2029}");
        QTest::newRow("invalid UTF-8 stays for the reader to replace") << QByteArray("a\xff") << QByteArray("a\xff");
    }
    void visibleControls()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, visible);
        QCOMPARE(QByteArray::fromStdString(Text::visibleControls(std::string_view(text.constData(), std::size_t(text.size())))), visible);
    }

    void loggableText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("loggable");
        // The limit is 200 bytes of input, so these leave two, one and no bytes for what follows.
        const QString a198(198, QLatin1Char('a')), a199(199, QLatin1Char('a')), a200(200, QLatin1Char('a'));
        const QString ellipsis = QString::fromUtf8("\u2026");
        QTest::newRow("short text as it is") << QByteArray("T\xc3\xa9l\xc3\xa9phone") << QString::fromUtf8("T\xc3\xa9l\xc3\xa9phone");
        QTest::newRow("control characters") << QByteArray("a\nb\x1b[2J") << QString("a\\nb\\x1B[2J");
        QTest::newRow("exactly the limit") << a200.toLatin1() << a200;
        QTest::newRow("one byte over") << (a200 + "b").toLatin1() << a200 + ellipsis;
        // 199 + 2 bytes is 201, so the whole character is dropped rather than cut in half.
        QTest::newRow("two-byte character across the limit") << (a199 + QString::fromUtf8("\xc3\xa9z")).toUtf8() << a199 + ellipsis;
        QTest::newRow("two-byte character just fitting") << (a198 + QString::fromUtf8("\xc3\xa9z")).toUtf8()
                                                         << a198 + QString::fromUtf8("\xc3\xa9") + ellipsis;
        QTest::newRow("emoji across the limit") << (a198 + QString::fromUtf8("\xf0\x9f\x98\x80")).toUtf8() << a198 + ellipsis;
        QTest::newRow("C1 control across the limit") << (a199.toLatin1() + "\xc2\x85") << a199 + ellipsis;
        // The limit counts bytes before escaping: 200 line feeds are kept and become 400
        // characters. Escaping first would leave only 100 of them.
        QTest::newRow("clipped before escaping") << QByteArray(16 << 20, '\n') << QString("\\n").repeated(200) + ellipsis;
    }
    void loggableText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, loggable);
        QCOMPARE(Text::loggableText(std::string_view(text.constData(), std::size_t(text.size()))), loggable);
    }

    // A line's words with its arguments: text escaped and clipped, numbers as digits, a part made
    // before as it is, and each argument put in once (outside text that reads "%2" stays so).
    void logLines()
    {
        using Text::LogLine;
        QCOMPARE(LogLine("%1 is viewing the screen (%2×%3)", std::string("Anna\nForged"), 1920, std::int64_t(1080)).text(),
                 QString::fromUtf8("Anna\\nForged is viewing the screen (1920×1080)"));
        // Chained QString::arg calls would turn this into "%2 then %2" and then fill both places
        // with the second argument.
        QCOMPARE(LogLine("%2 then %1", std::string("%2"), QStringLiteral("b\r")).text(), QString("b\\r then %2"));
        const std::string session(300, 's');
        // The inner line has already clipped the session to 200 characters and an ellipsis, and
        // the outer one does not clip it again.
        QCOMPARE(LogLine("%1 opened %2", "Phone", LogLine("tmux %1", session)).text(),
                 "Phone opened tmux " + QString(200, QLatin1Char('s')) + QChar(0x2026));
        QStringList written;
        const Text::LogSink sink = [&](const QString& line) { written << line; };
        sink("Refused %1 pairing attempts", std::size_t(3));
        sink(LogLine("Device disconnected"));
        QCOMPARE(written, QStringList({"Refused 3 pairing attempts", "Device disconnected"}));
    }
};

QTEST_APPLESS_MAIN(tst_Text)
#include "tst_Text.moc"
