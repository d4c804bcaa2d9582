// The text helpers: one definition of horizontal white space, user-perceived characters, and outside
// text made visible for a log line.
#include "KivoWire/coding/Text.h"

#include <QTest>

using namespace KivoWire;

class tst_Text : public QObject {
    Q_OBJECT

private slots:
    // The definition agrees with Unicode's space separators (as Qt knows them) for every code point,
    // and the UTF-8 reading agrees with it.
    void horizontalSpaceIsTabAndSpaceSeparators()
    {
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const bool expected = c == U'\t' || QChar::category(c) == QChar::Separator_Space;
            if (Text::isHorizontalSpace(c) != expected)
                QFAIL(qPrintable(QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'))));
            if (c < 0x10000) {
                const QByteArray utf8 = QString(QChar(char16_t(c))).toUtf8();
                QCOMPARE(Text::horizontalSpaceAt(std::string_view(utf8.constData(), std::size_t(utf8.size()))),
                         expected ? std::size_t(utf8.size()) : std::size_t(0));
            }
        }
        QCOMPARE(Text::trimmingHorizontalSpace("\t\xc2\xa0 a b\xe3\x80\x80 "), std::string_view("a b"));
        QCOMPARE(Text::trimmingHorizontalSpace("\na\n"), std::string_view("\na\n"));
    }

    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("letters") << "abc" << 3;
        QTest::newRow("combining accent") << QString::fromUtf8("e\xcc\x81") << 1;
        QTest::newRow("emoji family") << QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7") << 1;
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
        QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\x00b\\x7F");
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
};

QTEST_APPLESS_MAIN(tst_Text)
#include "tst_Text.moc"
