// The host list: aliases from a written ~/.ssh/config, probed against loopback listeners that
// accept, refuse, or never answer.
#include "MacKivoAgent/terminal/HostDiscovery.h"

#include "support/Printing.h"
#include "support/TestHome.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace std::chrono_literals;

namespace {

// A listener on `address` that accepts nothing and whose backlog is full: a connection attempt gets
// no answer at all, like a host that drops packets.
struct SilentListener {
    int listener = -1;
    std::vector<int> fillers;

    SilentListener(const char* address, std::uint16_t port)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 0) != 0)
            qFatal("cannot listen on %s:%d", address, port);
        // Fill the backlog: later SYNs are dropped. It is full once the first filler is connected.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where);
            fillers.push_back(filler);
        }
        pollfd connected{fillers.front(), POLLOUT, 0};
        if (::poll(&connected, 1, 10000) != 1)
            qFatal("the backlog of %s:%d did not fill", address, port);
    }
    ~SilentListener()
    {
        for (int f : fillers)
            ::close(f);
        ::close(listener);
    }
};

} // namespace

class tst_HostDiscovery : public QObject {
    Q_OBJECT

private slots:
    void sshHostsProbedInParallel()
    {
        TestHome home;
        QTcpServer online;
        QVERIFY(online.listen(QHostAddress("127.0.0.1")));
        const std::uint16_t port = online.serverPort();
        SilentListener silent("127.0.0.3", port); // 127.0.0.2 has no listener: refused

        QVERIFY(QDir().mkpath(home.filePath(".ssh")));
        QFile config(home.filePath(".ssh/config"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("Host *\n  HostName 10.0.0.1\n"
                     "Host web db\n  HostName 127.0.0.1\n"
                     "Host refused !neg\n  HostName 127.0.0.2\n"
                     "Host silent\n  HostName 127.0.0.3\n"
                     "Host web\n  User me\n");
        config.close();

        QElapsedTimer clock;
        clock.start();
        const auto hosts = QCoro::waitFor(HostDiscovery::discoverHosts({port, 700ms}));
        const auto elapsed = clock.elapsed();
        const auto host = [](const char* name, const char* detail, bool online) {
            return RemoteHost{name, detail, RemoteHost::Source::sshConfig, online};
        };
        QCOMPARE(hosts, (std::vector<RemoteHost>{host("web", "127.0.0.1", true), host("db", "127.0.0.1", true),
                                                 host("refused", "127.0.0.2", false), host("silent", "127.0.0.3", false)}));
        // One probe's patience, not four.
        QVERIFY2(elapsed >= 650 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    }

    void noConfigNoHosts()
    {
        TestHome home;
        QCOMPARE(QCoro::waitFor(HostDiscovery::discoverHosts()), std::vector<RemoteHost>{});
    }

    void reachableAnswersOnce_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("atLeast");
        QTest::addColumn<int>("below");
        QTest::newRow("accepts") << "127.0.0.1" << true << 0 << 1000;
        QTest::newRow("refuses at once") << "127.0.0.2" << false << 0 << 1000;
        QTest::newRow("silent until the timeout") << "127.0.0.3" << false << 450 << 2000;
        QTest::newRow("no such name") << "no-such-host.invalid" << false << 0 << 3000;
    }
    void reachableAnswersOnce()
    {
        QFETCH(QString, host);
        QFETCH(bool, expected);
        QFETCH(int, atLeast);
        QFETCH(int, below);
        QTcpServer online;
        QVERIFY(online.listen(QHostAddress("127.0.0.1")));
        SilentListener silent("127.0.0.3", online.serverPort());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(QCoro::waitFor(HostDiscovery::reachable(host, online.serverPort(), 500ms)), expected);
        QVERIFY2(clock.elapsed() >= atLeast && clock.elapsed() < below, qPrintable(QString::number(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(tst_HostDiscovery)
#include "tst_HostDiscovery.moc"
