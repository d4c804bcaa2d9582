/*
 * Checks parseSSHConfig() and parseTailscaleStatus(), the two parsers that turn outside text into
 * lists of RemoteHost. Each parser is run once on a fixture file and then on a table of small
 * inputs, where a _data() slot fills the rows and the slot of the same name fetches and checks one
 * row at a time. Expected hosts are built with ssh() and peer(). Both the parsed and the expected
 * list pass through describe(), so what gets compared is text with one line per host, and the
 * order of hosts counts.
 */
#include "KivoWire/terminal/RemoteHost.h"

#include <QFile>
#include <QTest>

using namespace KivoWire;

namespace {

using Source = RemoteHost::Source;

// The online state is left unset, so describe() prints "unknown" for it. An expected ssh host
// therefore also demands that the parser claims nothing about reachability.
RemoteHost ssh(std::string name, std::optional<std::string> detail = std::nullopt)
{
    return RemoteHost{std::move(name), std::move(detail), Source::sshConfig, std::nullopt};
}

RemoteHost peer(std::string name, std::string detail, std::optional<bool> online)
{
    return RemoteHost{std::move(name), std::move(detail), Source::tailscale, online};
}

QByteArray describe(const std::vector<RemoteHost>& hosts)
{
    QByteArray text;
    for (const RemoteHost& host : hosts) {
        text += QByteArray::fromStdString(host.name) + "|" + (host.detail ? QByteArray::fromStdString(*host.detail) : "<none>") + "|"
            + (host.source == Source::sshConfig ? "ssh" : "tailscale") + "|"
            + (host.online ? (*host.online ? "online" : "offline") : "unknown") + "\n";
    }
    return text;
}

// Finds the file through QFINDTESTDATA and gives an empty array when it can't be opened. Callers
// must check for that first, so that a missing fixture is reported as such and not as a parser
// fault.
QByteArray fixture(const char* name)
{
    QFile file(QFINDTESTDATA(QString("../fixtures/") + name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Lets the vector travel through addColumn() and QFETCH, which store values as meta types. It has
// to stand outside any namespace and ahead of its first use.
Q_DECLARE_METATYPE(std::vector<KivoWire::RemoteHost>)

class tst_HostParsers : public QObject {
    Q_OBJECT

private slots:
    // ---- ssh configuration ---------------------------------------------------------------------

    void sshConfigFile()
    {
        const QByteArray text = fixture("ssh_config");
        QVERIFY(!text.isEmpty());
        const auto hosts = parseSSHConfig(text.toStdString());
        // Hosts are expected in this exact order, and "web" and "WEB" are two entries, so aliases
        // must not be folded by case.
        QCOMPARE(describe(hosts), describe({ssh("web", "web.example.com"), ssh("db", "10.0.0.5"), ssh("bastion", "bastion.example.com"),
                                            ssh("jump", "jump.example.com"), ssh("WEB", "upper.example.com")}));
    }

    void sshConfig_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::vector<RemoteHost>>("expected");
        QTest::newRow("two aliases share a HostName") << QByteArray("Host web db\n  HostName 10.1.2.3\n")
                                                      << std::vector{ssh("web", "10.1.2.3"), ssh("db", "10.1.2.3")};
        // "Host *" names no concrete alias but still ends the block of "a". The HostName below it
        // must therefore neither reach "a" nor create a host.
        QTest::newRow("wildcard block changes nothing") << QByteArray("Host a\nHost *\nHostName x\n") << std::vector{ssh("a")};
        QTest::newRow("negated pattern dropped") << QByteArray("Host !a b\nHostName h\n") << std::vector{ssh("b", "h")};
        // "a" first gets "one"; the second block then covers both "b" and "a" and sets "two" on
        // each. "a" stays a single entry at its first position, ahead of "b".
        QTest::newRow("alias under two Host lines, last HostName wins")
            << QByteArray("Host a\nHostName one\nHost b a\nHostName two\n") << std::vector{ssh("a", "two"), ssh("b", "two")};
        QTest::newRow("HostName before any Host") << QByteArray("HostName lost\nHost a\n") << std::vector{ssh("a")};
        // Only another Host line ends a block for this parser. Even "Match all" leaves "a"
        // current, so the HostName after it still applies.
        QTest::newRow("other keys keep the aliases") << QByteArray("Host a\nUser me\nPort 22\nMatch all\nHostName h\n")
                                                     << std::vector{ssh("a", "h")};
        QTest::newRow("keys in any case") << QByteArray("HOST a\nhOsTnAmE h\n") << std::vector{ssh("a", "h")};
        QTest::newRow("key without value") << QByteArray("Host\nHost a\nHostName\n") << std::vector{ssh("a")};
        // Without an equals sign, trailing blanks are trimmed away and the key has no value, so
        // the detail stays absent. With the sign, as in the next row, the value is present but
        // empty. describe() is what keeps the two results apart.
        QTest::newRow("blank HostName value") << QByteArray("Host a\nHostName   \t\n") << std::vector{ssh("a")};
        QTest::newRow("empty HostName value") << QByteArray("Host a\nHostName=\n") << std::vector{ssh("a", "")};
        QTest::newRow("comments and indentation") << QByteArray("  # Host hidden\n\t Host a \t\n#HostName x\n") << std::vector{ssh("a")};
        // CR LF, a lone CR and a lone LF each end a line. After "HostName h" come two CRs, which
        // give one empty line that is ignored before "Host b".
        QTest::newRow("CR LF and CR line breaks") << QByteArray("Host a\r\nHostName h\r\rHost b\r\n") << std::vector{ssh("a", "h"), ssh("b")};
        // The bytes e2 80 a8 are U+2028 in UTF-8, which has to split the text into two lines just
        // as a line feed does.
        QTest::newRow("Unicode line separator") << QByteArray("Host a\xe2\x80\xa8HostName h") << std::vector{ssh("a", "h")};
        // Only the first equals sign separates key from value, so the second one stays in "h=1".
        QTest::newRow("equals sign") << QByteArray("Host=a\nHostName=h=1\n") << std::vector{ssh("a", "h=1")};
        QTest::newRow("equals sign between blanks") << QByteArray("Host = a\nHostName = h\n") << std::vector{ssh("a", "h")};
        QTest::newRow("tab between aliases") << QByteArray("Host a\tb\n") << std::vector{ssh("a"), ssh("b")};
        QTest::newRow("value keeps inner spaces") << QByteArray("Host a\nHostName  my host \n") << std::vector{ssh("a", "my host")};
        QTest::newRow("nothing") << QByteArray() << std::vector<RemoteHost>{};
    }
    // Runs once per row. An empty expected vector describes as empty text, so a parser that
    // returns any host for such a row fails.
    void sshConfig()
    {
        QFETCH(QByteArray, text);
        QFETCH(std::vector<RemoteHost>, expected);
        QCOMPARE(describe(parseSSHConfig(text.toStdString())), describe(expected));
    }

    // ---- Tailscale status ----------------------------------------------------------------------

    void tailscaleStatusFile()
    {
        const QByteArray json = fixture("tailscale-status.json");
        // Parsing an empty document would also yield a list that differs from the expected one, so
        // the fixture is checked first to give the clearer failure.
        QVERIFY(!json.isEmpty());
        // Online first, then the rest; by name within each group, upper-case before lower-case.
        QCOMPARE(describe(parseTailscaleStatus(json)),
                 describe({peer("Backup", "windows \u00B7 100.101.1.5", true), peer("annas-iphone", "iOS \u00B7 100.101.1.4", true),
                           peer("mini", "macOS \u00B7 100.101.1.2", true), peer("devbox", "linux \u00B7 100.101.1.3", false),
                           peer("nas", "", std::nullopt)}));
    }

    void tailscaleStatus_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::vector<RemoteHost>>("expected");
        // Shared by the rows where no host may come out, whether the input is malformed or simply
        // lists no usable peer.
        const std::vector<RemoteHost> none;
        QTest::newRow("not JSON") << QByteArray("tailscale is not running") << none;
        QTest::newRow("array") << QByteArray("[]") << none;
        QTest::newRow("no Peer") << QByteArray(R"({"Self":{"DNSName":"me."}})") << none;
        QTest::newRow("Peer null") << QByteArray(R"({"Peer":null})") << none;
        QTest::newRow("Peer a list") << QByteArray(R"({"Peer":[{"HostName":"a"}]})") << none;
        // One malformed entry discards the whole map: "k1" is a good peer, yet it is not reported
        // either.
        QTest::newRow("a peer that is not an object") << QByteArray(R"({"Peer":{"k1":{"HostName":"a"},"k2":7}})") << none;
        QTest::newRow("no peers") << QByteArray(R"({"Peer":{}})") << none;
        QTest::newRow("first label of a name ending in a dot") << QByteArray(R"({"Peer":{"k":{"DNSName":"box.tail.ts.net.","Online":true}}})")
                                                               << std::vector{peer("box", "", true)};
        // The name is the first label that isn't empty, so "..box.net" gives "box". In the next
        // row "..." has no such label, and HostName is used instead.
        QTest::newRow("leading dots skipped") << QByteArray(R"({"Peer":{"k":{"DNSName":"..box.net"}}})") << std::vector{peer("box", "", std::nullopt)};
        QTest::newRow("HostName when DNSName gives nothing") << QByteArray(R"({"Peer":{"k":{"DNSName":"...","HostName":"h"}}})")
                                                             << std::vector{peer("h", "", std::nullopt)};
        QTest::newRow("no name at all") << QByteArray(R"({"Peer":{"k":{"DNSName":7,"HostName":null,"OS":"linux"}}})") << none;
        // Only the first address is shown. With no OS given, the detail is the bare address
        // without the middle dot that joins the two parts elsewhere.
        QTest::newRow("address alone") << QByteArray(R"({"Peer":{"k":{"HostName":"h","TailscaleIPs":["100.1.1.1","fd7a::1"]}}})")
                                       << std::vector{peer("h", "100.1.1.1", std::nullopt)};
        // A single number among the addresses makes the whole list unusable, including the valid
        // first entry. The peer itself stays, with the OS as its detail.
        QTest::newRow("addresses not all strings") << QByteArray(R"({"Peer":{"k":{"HostName":"h","OS":"linux","TailscaleIPs":["100.1.1.1",2]}}})")
                                                   << std::vector{peer("h", "linux", std::nullopt)};
        QTest::newRow("Online not a boolean") << QByteArray(R"({"Peer":{"k":{"HostName":"h","Online":"yes"}}})")
                                              << std::vector{peer("h", "", std::nullopt)};
        // Only "online" sorts ahead; false and unset count as equal. So "z" comes first although
        // its name is last, and then a, b, c follow by name with the unknown "b" between two
        // offline peers.
        QTest::newRow("offline and unknown share a group")
            << QByteArray(R"({"Peer":{"1":{"HostName":"c","Online":false},"2":{"HostName":"b"},"3":{"HostName":"a","Online":false},"4":{"HostName":"z","Online":true}}})")
            << std::vector{peer("z", "", true), peer("a", "", false), peer("b", "", std::nullopt), peer("c", "", false)};
        QTest::newRow("equal names both kept") << QByteArray(R"({"Peer":{"1":{"HostName":"a","OS":"linux"},"2":{"HostName":"a","OS":"macOS"}}})")
                                               << std::vector{peer("a", "linux", std::nullopt), peer("a", "macOS", std::nullopt)};
    }
    void tailscaleStatus()
    {
        QFETCH(QByteArray, json);
        QFETCH(std::vector<RemoteHost>, expected);
        QCOMPARE(describe(parseTailscaleStatus(json)), describe(expected));
    }
};

// No application object is created, which is enough because the parsers run without an event loop.
// The moc file is included below because a class with Q_OBJECT is defined in this source file.
QTEST_APPLESS_MAIN(tst_HostParsers)
#include "tst_HostParsers.moc"
