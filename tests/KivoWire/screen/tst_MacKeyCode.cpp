#include "KivoWire/screen/MacKeyCode.h"

#include <QTest>

#include <set>

using namespace KivoWire;

class tst_MacKeyCode : public QObject {
    Q_OBJECT

private slots:
    void forCharacter_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<int>("code"); // -1: nothing
        QTest::addColumn<bool>("shift");
        QTest::newRow("A") << "A" << 0 << true;
        QTest::newRow("a") << "a" << 0 << false;
        QTest::newRow("Z") << "Z" << 6 << true;
        QTest::newRow("m") << "m" << 46 << false;
        QTest::newRow("5") << "5" << 23 << false;
        QTest::newRow("0") << "0" << 29 << false;
        QTest::newRow("!") << "!" << 18 << true;
        QTest::newRow("?") << "?" << 44 << true;
        QTest::newRow("~") << "~" << 50 << true;
        QTest::newRow("quotation mark") << "\"" << 39 << true;
        QTest::newRow("apostrophe") << "'" << 39 << false;
        QTest::newRow("backslash") << "\\" << 42 << false;
        QTest::newRow("vertical bar") << "|" << 42 << true;
        QTest::newRow("right brace") << "}" << 30 << true;
        QTest::newRow("grave accent") << "`" << 50 << false;
        QTest::newRow("line feed") << "\n" << 36 << false;
        QTest::newRow("tab") << "\t" << 48 << false;
        QTest::newRow("space") << " " << 49 << false;
        QTest::newRow("e acute") << QString::fromUtf8("\xc3\xa9") << -1 << false;
        QTest::newRow("e and combining acute") << QString::fromUtf8("e\xcc\x81") << -1 << false;
        QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x98\x80") << -1 << false;
        QTest::newRow("euro sign") << QString::fromUtf8("\xe2\x82\xac") << -1 << false;
        QTest::newRow("carriage return") << "\r" << -1 << false;
        QTest::newRow("two characters") << "ab" << -1 << false;
        QTest::newRow("nothing") << "" << -1 << false;
    }
    void forCharacter()
    {
        QFETCH(QString, character);
        QFETCH(int, code);
        QFETCH(bool, shift);
        const auto stroke = MacKeyCode::forCharacter(character);
        QCOMPARE(stroke.has_value(), code >= 0);
        if (stroke) {
            QCOMPARE(int(stroke->code), code);
            QCOMPARE(stroke->shift, shift);
        }
    }

    void everyPrintableAsciiCharacterHasAKey()
    {
        // The US layout types all of printable ASCII; distinct characters never share a stroke.
        std::set<std::pair<int, bool>> strokes;
        for (char16_t c = 0x20; c < 0x7F; ++c) {
            const auto stroke = MacKeyCode::forCharacter(QStringView(&c, 1));
            QVERIFY2(stroke.has_value(), qPrintable(QString(QChar(c))));
            QVERIFY2(strokes.insert({stroke->code, stroke->shift}).second, qPrintable(QString(QChar(c))));
        }
        QCOMPARE(strokes.size(), std::size_t(95));
    }

    void forHIDUsage_data()
    {
        QTest::addColumn<qint64>("usage");
        QTest::addColumn<int>("code"); // -1: nothing
        QTest::newRow("a") << qint64(4) << 0;
        QTest::newRow("z") << qint64(29) << 6;
        QTest::newRow("1") << qint64(30) << 18;
        QTest::newRow("9") << qint64(38) << 25;
        QTest::newRow("0") << qint64(39) << 29;
        QTest::newRow("Return") << qint64(40) << 36;
        QTest::newRow("Escape") << qint64(41) << 53;
        QTest::newRow("Backspace") << qint64(42) << 51;
        QTest::newRow("Tab") << qint64(43) << 48;
        QTest::newRow("Space") << qint64(44) << 49;
        QTest::newRow("minus") << qint64(45) << 27;
        QTest::newRow("backslash") << qint64(49) << 42;
        QTest::newRow("semicolon") << qint64(51) << 41;
        QTest::newRow("slash") << qint64(56) << 44;
        QTest::newRow("F1") << qint64(58) << 122;
        QTest::newRow("F12") << qint64(69) << 111;
        QTest::newRow("Home") << qint64(74) << 115;
        QTest::newRow("Delete Forward") << qint64(76) << 117;
        QTest::newRow("Page Down") << qint64(78) << 121;
        QTest::newRow("Right") << qint64(79) << 124;
        QTest::newRow("Up") << qint64(82) << 126;
        QTest::newRow("non-US hash 50") << qint64(50) << -1;
        QTest::newRow("Caps Lock 57") << qint64(57) << -1;
        QTest::newRow("Print Screen 70") << qint64(70) << -1;
        QTest::newRow("Insert 73") << qint64(73) << -1;
        QTest::newRow("Num Lock 83") << qint64(83) << -1;
        QTest::newRow("3") << qint64(3) << -1;
        QTest::newRow("negative") << qint64(-1) << -1;
        QTest::newRow("huge") << std::numeric_limits<qint64>::max() << -1;
    }
    void forHIDUsage()
    {
        QFETCH(qint64, usage);
        QFETCH(int, code);
        const auto result = MacKeyCode::forHIDUsage(usage);
        QCOMPARE(result.has_value(), code >= 0);
        if (result)
            QCOMPARE(int(*result), code);
    }

    void lettersAndDigitsAgreeWithTheCharacterTable()
    {
        const QString keys = QStringLiteral("abcdefghijklmnopqrstuvwxyz1234567890");
        for (int i = 0; i < keys.size(); ++i) {
            const auto byUsage = MacKeyCode::forHIDUsage(4 + i);
            const auto byCharacter = MacKeyCode::forCharacter(QStringView(keys).mid(i, 1));
            QVERIFY(byUsage && byCharacter);
            QCOMPARE(*byUsage, byCharacter->code);
        }
    }
};

QTEST_APPLESS_MAIN(tst_MacKeyCode)
#include "tst_MacKeyCode.moc"
