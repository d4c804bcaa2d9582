/*
 * Checks how JSON that lists simulator devices by runtime becomes an ordered list of destination
 * strings. A row gives the input bytes and the complete expected list, so order and omissions are
 * both tested. The macOS entry closes the list in every row, even when the input is empty or is
 * not JSON.
 */
#include "KivoWire/jobs/Destinations.h"

#include <QTest>

using namespace KivoWire;

namespace {

// JSON text written with single quotes for readability.
QByteArray js(const char* text) { return QByteArray(text).replace('\'', '"'); }

QStringList destinations(const QByteArray& json)
{
    QStringList list;
    for (const auto& d : parseDestinations(json))
        list << QString::fromStdString(d);
    return list;
}

} // namespace

class tst_Destinations : public QObject {
    Q_OBJECT

private slots:
    void parsing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("expected");
        const QString mac = "platform=macOS";
        const QString sim = "platform=iOS Simulator,name=";

        // Only a literal false in isAvailable drops a device; a missing flag or the string 'no'
        // keeps it. The watchOS runtime is ignored, and "iOS-18-2" turns into OS=18.2.
        QTest::newRow("iOS only, unavailable left out")
            << js("{'devices':{'com.apple.CoreSimulator.SimRuntime.watchOS-11-2':[{'name':'Watch','isAvailable':true}],"
                  "'com.apple.CoreSimulator.SimRuntime.iOS-18-2':[{'name':'iPhone 18 Pro','isAvailable':true},"
                  "{'name':'Old','isAvailable':false},{'name':'NoFlag'},{'name':'Odd','isAvailable':'no'}]}}")
            << QStringList{sim + "NoFlag,OS=18.2", sim + "Odd,OS=18.2", sim + "iPhone 18 Pro,OS=18.2", mac};
        // Within a runtime the order is that of the finished strings: "iPhone 16 Pro,OS" precedes
        // "iPhone 16,OS" because a space sorts before a comma. Sorting by name alone would swap
        // the two.
        QTest::newRow("newer runtime first, names in plain order")
            << js("{'devices':{'com.apple.CoreSimulator.SimRuntime.iOS-17-5':[{'name':'iPhone 15'}],"
                  "'com.apple.CoreSimulator.SimRuntime.iOS-18-1':[{'name':'iPhone 16'},{'name':'iPad Air'},{'name':'iPhone 16 Pro'}]}}")
            << QStringList{sim + "iPad Air,OS=18.1", sim + "iPhone 16 Pro,OS=18.1", sim + "iPhone 16,OS=18.1", sim + "iPhone 15,OS=17.5", mac};
        // Compared as text, 9.3 would come before 18 and 10.0. As numbers the order is 18.2, 18,
        // 10.0, 9.3.
        QTest::newRow("longer version is newer; numbers, not text")
            << js("{'devices':{'SimRuntime.iOS-18':[{'name':'A'}],'SimRuntime.iOS-18-2':[{'name':'B'}],"
                  "'SimRuntime.iOS-9-3':[{'name':'C'}],'SimRuntime.iOS-10-0':[{'name':'D'}]}}")
            << QStringList{sim + "B,OS=18.2", sim + "A,OS=18", sim + "D,OS=10.0", sim + "C,OS=9.3", mac};
        // "18--02-beta" splits into 18, an empty piece, 02 and beta. The numbers 18 and 2 remain,
        // giving 18.2. With no number left, OS is empty and the runtime sorts last.
        QTest::newRow("version pieces that are no numbers are dropped")
            << js("{'devices':{'SimRuntime.iOS-18--02-beta':[{'name':'A'}],'SimRuntime.iOS-beta':[{'name':'B'}]}}")
            << QStringList{sim + "A,OS=18.2", sim + "B,OS=", mac};
        QTest::newRow("device without a string name") << js("{'devices':{'SimRuntime.iOS-18-0':[{'name':7},{'udid':'x'},{'name':'Z'}]}}")
                                                       << QStringList{sim + "Z,OS=18.0", mac};
        QTest::newRow("no devices") << js("{'devices':{}}") << QStringList{mac};
        QTest::newRow("runtime with no list entries") << js("{'devices':{'SimRuntime.iOS-18-0':[]}}") << QStringList{mac};
        QTest::newRow("devices not an object") << js("{'devices':[]}") << QStringList{mac};
        // One malformed runtime discards the simulators of all runtimes, including the well-formed
        // device A. A device without a proper name, by contrast, is skipped alone.
        QTest::newRow("a runtime value not a list of objects")
            << js("{'devices':{'SimRuntime.iOS-18-0':[{'name':'A'}],'SimRuntime.iOS-17-0':[1]}}") << QStringList{mac};
        QTest::newRow("no devices member") << js("{'runtimes':[]}") << QStringList{mac};
        QTest::newRow("top level array") << js("[]") << QStringList{mac};
        QTest::newRow("not JSON") << QByteArray("xcrun: error: unable to find utility") << QStringList{mac};
        QTest::newRow("empty output") << QByteArray() << QStringList{mac};
    }
    void parsing()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, expected);
        QCOMPARE(destinations(json), expected);
    }
};

QTEST_APPLESS_MAIN(tst_Destinations)
#include "tst_Destinations.moc"
