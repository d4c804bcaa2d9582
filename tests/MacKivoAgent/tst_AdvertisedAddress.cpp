#include "MacKivoAgent/AdvertisedAddress.h"

#include <QTest>

using namespace MacKivo;

namespace {

// An interface list as the system would give it, in this order. "-" stands for an entry without
// an address (an interface that is down, say).
InterfaceList interfaces(std::initializer_list<const char*> addresses)
{
    std::vector<InterfaceAddress> entries;
    int n = 0;
    for (const char* address : addresses)
        entries.push_back(std::string_view(address) == "-" ? InterfaceAddress{"if" + std::to_string(n++), std::nullopt}
                                                           : InterfaceAddress::fromText("if" + std::to_string(n++), address));
    return [entries] { return std::optional(entries); };
}

QString text(const std::optional<std::string>& address)
{
    return address ? QString::fromStdString(*address) : QStringLiteral("(none)");
}

} // namespace

class tst_AdvertisedAddress : public QObject {
    Q_OBJECT

private slots:
    void choices_data()
    {
        QTest::addColumn<InterfaceList>("list");
        QTest::addColumn<QString>("tailscale");
        QTest::addColumn<QString>("lan");
        QTest::addColumn<QString>("pairingHost");
        QTest::newRow("only link-local")
            << interfaces({"127.0.0.1", "169.254.3.4", "fe80::1"}) << "(none)" << "(none)" << "127.0.0.1";
        QTest::newRow("Tailscale before LAN")
            << interfaces({"127.0.0.1", "192.168.1.20", "100.101.102.103"}) << "100.101.102.103" << "192.168.1.20"
            << "100.101.102.103";
        QTest::newRow("LAN only, link-local skipped")
            << interfaces({"169.254.1.1", "-", "10.0.0.7", "192.168.1.20"}) << "(none)" << "10.0.0.7" << "10.0.0.7";
        QTest::newRow("IPv6 never advertised")
            << interfaces({"fd7a:115c:a1e0::5", "fd00::1", "8.8.8.8"}) << "(none)" << "(none)" << "127.0.0.1";
        QTest::newRow("first of each kind, in list order")
            << interfaces({"100.64.0.9", "172.16.5.5", "100.64.0.1", "10.0.0.1"}) << "100.64.0.9" << "172.16.5.5"
            << "100.64.0.9";
        QTest::newRow("empty list") << interfaces({}) << "(none)" << "(none)" << "127.0.0.1";
        QTest::newRow("unreadable list") << InterfaceList([] { return std::optional<std::vector<InterfaceAddress>>(); })
                                         << "(none)" << "(none)" << "127.0.0.1";
    }
    void choices()
    {
        QFETCH(InterfaceList, list);
        QFETCH(QString, tailscale);
        QFETCH(QString, lan);
        QFETCH(QString, pairingHost);
        QCOMPARE(text(tailscaleAddress(list)), tailscale);
        QCOMPARE(text(lanAddress(list)), lan);
        QCOMPARE(QString::fromStdString(MacKivo::pairingHost(list)), pairingHost);
    }

    void predicateSeesNumericIPv4Text()
    {
        std::vector<std::string> seen;
        const auto found = firstInterfaceAddress(
            [&](std::string_view address) {
                seen.emplace_back(address);
                return false;
            },
            interfaces({"-", "::1", "10.0.0.1", "127.0.0.1"}));
        QVERIFY(!found);
        QCOMPARE(seen, (std::vector<std::string>{"10.0.0.1", "127.0.0.1"}));
    }

    void systemListHasLoopback()
    {
        // Every Linux machine, containers included, has lo with 127.0.0.1.
        const auto loopback = firstInterfaceAddress([](std::string_view a) { return a == "127.0.0.1"; });
        QCOMPARE(text(loopback), "127.0.0.1");
        const std::string host = pairingHost();
        QVERIFY(host == "127.0.0.1" || tailscaleAddress() || lanAddress());
    }
};

Q_DECLARE_METATYPE(MacKivo::InterfaceList)

QTEST_APPLESS_MAIN(tst_AdvertisedAddress)
#include "tst_AdvertisedAddress.moc"
