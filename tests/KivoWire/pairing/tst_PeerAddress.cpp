#include "KivoWire/pairing/PeerAddress.h"

#include <QTest>

using namespace KivoWire;

class tst_PeerAddress : public QObject {
    Q_OBJECT

private slots:
    void predicates_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("tailscale");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("allowed");
        auto row = [](const char* address, bool loopback, bool tailscale, bool local, bool allowed) {
            QTest::newRow(address) << QByteArray(address) << loopback << tailscale << local << allowed;
        };
        //   address                     loop   tail   local  allowed
        row("127.0.0.1",                 true,  false, false, true);
        row("127.255.0.9",               true,  false, false, true);
        row("::1",                       true,  false, false, true);
        row("0:0:0:0:0:0:0:1",           true,  false, false, true);
        row("::2",                       false, false, false, false);
        row("100.64.0.1",                false, true,  false, true);
        row("100.127.255.255",           false, true,  false, true);
        row("100.63.255.255",            false, false, false, false);
        row("100.128.0.1",               false, false, false, false);
        row("fd7a:115c:a1e0::1",         false, true,  false, true);
        row("FD7A:115C:A1E0:ab12::1",    false, true,  false, true);
        row("fd7a:115c:a1e1::1",         false, false, true,  true);  // unique local, not Tailscale
        row("10.1.2.3",                  false, false, true,  true);
        row("169.254.10.20",             false, false, true,  true);
        row("172.16.0.1",                false, false, true,  true);
        row("172.31.255.255",            false, false, true,  true);
        row("172.32.0.1",                false, false, false, false);
        row("172.15.0.1",                false, false, false, false);
        row("192.168.0.1",               false, false, true,  true);
        row("192.169.0.1",               false, false, false, false);
        row("fc00::1",                   false, false, true,  true);
        row("fe80::1%en0",               false, false, true,  true);
        row("febf::1",                   false, false, true,  true);
        row("fec0::1",                   false, false, false, false);
        row("::ffff:192.168.1.20",       false, false, true,  true);
        row("::FFFF:127.0.0.1",          true,  false, false, true);
        row("::ffff:100.64.0.1%lo",      false, true,  false, true);
        row("::ffff:8.8.8.8",            false, false, false, false);
        row("::ffff:7f00:1",             false, false, false, false); // mapped, but written without dots
        row("8.8.8.8",                   false, false, false, false);
        row("2001:db8::1",               false, false, false, false);
        row("",                          false, false, false, false);
        row("%en0",                      false, false, false, false);
        row("localhost",                 false, false, false, false);
        row("10.1.2",                    false, false, false, false);
        row("010.1.2.3",                 false, false, false, false);
        row("10.1.2.3 ",                 false, false, false, false);
        row("10.1.2.256",                false, false, false, false);
        row("::ffff:",                   false, false, false, false);
        row("::ffff:.",                  false, false, false, false);
    }
    void predicates()
    {
        QFETCH(QByteArray, address);
        QFETCH(bool, loopback);
        QFETCH(bool, tailscale);
        QFETCH(bool, local);
        QFETCH(bool, allowed);
        const std::string_view text(address.constData(), std::size_t(address.size()));
        QCOMPARE(PeerAddress::isLoopback(text), loopback);
        QCOMPARE(PeerAddress::isTailscale(text), tailscale);
        QCOMPARE(PeerAddress::isLocalNetwork(text), local);
        QCOMPARE(PeerAddress::isAllowedPeer(text), allowed);
    }

    void embeddedNulIsNotAnAddress()
    {
        using namespace std::string_view_literals;
        QVERIFY(!PeerAddress::isAllowedPeer("127.0.0.1\0junk"sv));
        QVERIFY(!PeerAddress::isAllowedPeer("\0"sv));
    }
};

QTEST_APPLESS_MAIN(tst_PeerAddress)
#include "tst_PeerAddress.moc"
