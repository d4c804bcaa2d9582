/*
 * Checks how SecureTransport sets up TLS with pre-shared keys: fresh keys, the fixed protocol and
 * cipher list, the choice of key by identity, and the options on the TCP socket. The choice of key
 * is tested first on bare authenticator objects and then in real handshakes over local
 * connections, between a BareListener holding the server's keys and a client from bareClient().
 * Handshakes run in the event loop, so those tests wait with the QTRY macros before they look at
 * the sockets.
 */
#include "support/WireTestSupport.h"

#include <QSslCipher>
#include <QSslPreSharedKeyAuthenticator>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace KivoWire;
using namespace WireTest;

namespace {

// Reads an option back from the system itself, not from Qt. A failed call gives -1, which none of
// the expected values equals, so it shows up as a failed comparison.
int intOption(qintptr fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(int(fd), level, name, &value, &length) != 0)
        return -1;
    return value;
}

} // namespace

class tst_SecureTransport : public QObject {
    Q_OBJECT

private slots:
    // Two calls must give different keys of 32 bytes, that is 256 bits each.
    void makeKeyGivesFreshSecrets()
    {
        const QByteArray a = SecureTransport::makeKey();
        const QByteArray b = SecureTransport::makeKey();
        QCOMPARE(a.size(), 32);
        QCOMPARE(b.size(), 32);
        QVERIFY(a != b);
        QVERIFY(a != QByteArray(32, '\0'));
    }

    // Peer verification is off and there is no certificate because in these suites the shared key
    // is what authenticates both sides. The list of ciphers is compared in order, with the
    // preferred suite first; handshake() expects that one to be chosen.
    void tlsConfigurationIsExactlyTls12WithTwoPskSuites()
    {
        const auto config = SecureTransport::parameters({deviceKey()}).tlsConfiguration();
        QCOMPARE(config.protocol(), QSsl::TlsV1_2);
        QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyNone);
        QVERIFY(config.localCertificate().isNull());
        QStringList names;
        for (const auto& cipher : config.ciphers())
            names << cipher.name();
        QCOMPARE(names, QStringList({"ECDHE-PSK-CHACHA20-POLY1305", "PSK-AES256-GCM-SHA384"}));
    }

    // The server answers by the identity the client names, byte for byte; the client offers its first key.
    void answersByIdentity()
    {
        const PreSharedKey pair{"pair", SecureTransport::makeKey()};
        const PreSharedKey device = deviceKey();
        const auto params = SecureTransport::parameters({pair, device});

        // Each entry pairs the identity a client names with the key it must get. A null pointer
        // means no answer, in which case the authenticator's key has to stay empty as well.
        for (const auto& [named, expected] : std::vector<std::pair<std::string, const PreSharedKey*>>{
                 {"pair", &pair},
                 {device.identity, &device},
                 {QString::fromStdString(device.identity).toLower().toStdString(), nullptr},
                 {"PAIR", nullptr},
                 {"", nullptr}}) {
            QSslPreSharedKeyAuthenticator authenticator;
            // The identity a client names reaches the server through the authenticator's identity.
            authenticator.setIdentity(QByteArray::fromStdString(named));
            // The second argument selects the side: true answers as the server, looking up the
            // named identity, and false further down answers as the client.
            const auto used = params.answer(authenticator, true);
            QVERIFY2(used.has_value() == (expected != nullptr), named.c_str());
            QCOMPARE(authenticator.preSharedKey(), expected ? expected->key : QByteArray());
        }

        // The client side starts with a blank authenticator, and answer() fills in both identity
        // and key from the first key in the list, here "pair", although the device key is there
        // too.
        QSslPreSharedKeyAuthenticator client;
        QCOMPARE(params.answer(client, false), std::optional<std::string>("pair"));
        QCOMPARE(client.identity(), QByteArray("pair"));
        QCOMPARE(client.preSharedKey(), pair.key);
    }

    // Real handshakes between sockets prepared by applyTo.
    void handshake_data()
    {
        QTest::addColumn<int>("clientKey");   // index into the keys below
        QTest::addColumn<bool>("succeeds");
        // keys: 0 "pair", 1 a device, 2 the device's identity with another key, 3 the device in lower case,
        // 4 an identity the server does not know
        QTest::newRow("pairing key") << 0 << true;
        QTest::newRow("device key") << 1 << true;
        QTest::newRow("right identity, wrong key") << 2 << false;
        QTest::newRow("identity in lower case") << 3 << false;
        QTest::newRow("unknown identity") << 4 << false;
    }
    void handshake()
    {
        QFETCH(int, clientKey);
        QFETCH(bool, succeeds);
        const PreSharedKey pair{"pair", SecureTransport::makeKey()};
        const PreSharedKey device = deviceKey();
        // The clientKey column is an index into this list, so its order has to match the rows in
        // handshake_data().
        const std::vector<PreSharedKey> clientKeys = {
            pair,
            device,
            {device.identity, SecureTransport::makeKey()},
            {QString::fromStdString(device.identity).toLower().toStdString(), device.key},
            deviceKey(),
        };

        BareListener listener({pair, device});
        auto client = bareClient(listener.serverPort(), clientKeys[clientKey]);
        // The server's socket exists only once the connection has been accepted in the event loop.
        // Taking front() before that would read from an empty container.
        QTRY_COMPARE(listener.sockets.size(), std::size_t(1));
        QSslSocket& server = *listener.sockets.front();

        if (succeeds) {
            QTRY_VERIFY(client->isEncrypted() && server.isEncrypted());
            QCOMPARE(client->sessionProtocol(), QSsl::TlsV1_2);
            QCOMPARE(server.sessionCipher().name(), QString("ECDHE-PSK-CHACHA20-POLY1305"));
            // The server must also be able to tell which key was used, because the identity is how
            // it knows one client from another.
            QCOMPARE(SecureTransport::negotiatedIdentity(server), clientKeys[clientKey].identity);
        } else {
            // Both ends must have disconnected before encryption is checked. Right after
            // connecting, isEncrypted() is false in any case, so checking earlier would prove
            // nothing.
            QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
            QTRY_COMPARE(server.state(), QAbstractSocket::UnconnectedState);
            QVERIFY(!client->isEncrypted());
            QVERIFY(!server.isEncrypted());
        }
    }

    // The listener still accepts the TCP connection, which is why one socket is expected. It is
    // the TLS handshake that must fail, since there is no key to answer with.
    void emptyKeyListCompletesNoHandshake()
    {
        BareListener listener({});
        auto client = bareClient(listener.serverPort(), deviceKey());
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(listener.sockets.size(), std::size_t(1));
        QVERIFY(!listener.sockets.front()->isEncrypted());
    }

    // Uses a plain TCP connection, as these options belong to the socket below TLS.
    void socketOptions()
    {
        BareListener listener({deviceKey()});
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
        QVERIFY(SecureTransport::applySocketOptions(client));
        const qintptr fd = client.socketDescriptor();
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        QCOMPARE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        // The idle time is in seconds: the first keepalive probe goes out after ten seconds
        // without traffic.
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);

        // A socket that was never connected has no descriptor to set options on, and the call must
        // report that by returning false.
        QTcpSocket unconnected;
        QVERIFY(!SecureTransport::applySocketOptions(unconnected));
    }
};

// Creates a QCoreApplication, unlike the appless form, because the sockets need an event loop, but
// it doesn't need a display.
QTEST_GUILESS_MAIN(tst_SecureTransport)
#include "tst_SecureTransport.moc"
