/*
 * Checks pairing links in both directions: built from a PairingLink and read back through the text
 * and QUrl entry points. Valid links must survive the round trip with awkward names, and a fixed
 * example pins the exact text. The accepted and rejected tables mark the edges of what parsing
 * tolerates. Many of their rows are made by replacing a piece of one valid query, so each differs
 * from a working link in a single respect.
 */
#include "KivoWire/pairing/PairingLink.h"

#include <QTest>

using namespace KivoWire;

Q_DECLARE_METATYPE(KivoWire::PairingLink)

namespace {

const QUuid agentID("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");

// Base64 of these bytes holds both "+" and "/", so the URL form must hold "-" and "_".
QByteArray secret(qsizetype size = 32)
{
    // The bytes fb ef be encode to "----" in the URL alphabet and each ff ff ff to "____", so both
    // special characters occur in the default secret.
    QByteArray bytes(size, '\xff');
    bytes.replace(0, 3, QByteArray::fromHex("fbefbe"));
    // For sizes below three the replacement would make the array longer than asked, so it is cut
    // back.
    return bytes.left(size);
}

QString secretText(qsizetype size = 32)
{
    return QString::fromLatin1(secret(size).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

const QString validID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// A link text from raw query items, in the order given.
QString linkText(const QString& query) { return "mackivo://pair?" + query; }

// Rows in the rejected table edit this text by searching for pieces such as "p=47000" or "&n=Mac".
// If a piece is respelled here, the replacement silently does nothing, the link stays valid and
// the row fails.
QString validQuery() { return "h=100.101.102.103&p=47000&id=" + validID + "&n=Mac&s=" + secretText(); }

} // namespace

class tst_PairingLink : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<PairingLink>("link");
        // 65535 here and 1 in the next row are the two ends of the allowed port range.
        QTest::newRow("space and ampersand") << PairingLink{"100.101.102.103", 65535, agentID, "Studio Mac & Co", secret()};
        // These characters have a meaning of their own in a URL. The literal "%20" must come back
        // as three characters, not as a space.
        QTest::newRow("hash, equals, plus, percent")
            << PairingLink{"192.168.1.20", 1, agentID, "a#b=c+d%20e?f/g", secret()};
        QTest::newRow("non-ASCII") << PairingLink{"127.0.0.1", 50123, agentID, "Zoë’s Mäc 🍎", secret()};
        QTest::newRow("empty name") << PairingLink{"10.0.0.2", 8080, agentID, "", secret()};
    }
    void roundTrip()
    {
        QFETCH(PairingLink, link);
        const QString text = link.urlText();
        // The Latin-1 and UTF-8 bytes are equal only when every character is ASCII, so this proves
        // that the name was fully percent-encoded.
        QVERIFY2(!text.contains(u' ') && text.toLatin1() == text.toUtf8(), qPrintable(text));

        QCOMPARE(PairingLink::parse(link.url()), std::optional(link));
        QCOMPARE(PairingLink::parse(text), std::optional(link));
        QCOMPARE(PairingLink::parse(link.url().toString(QUrl::FullyEncoded)), std::optional(link));

        // Five items in order; the secret is 43 characters of base64url.
        const QStringList items = link.url().query(QUrl::FullyEncoded).split(u'&');
        // An unescaped "&" in the name would split the query into six items here.
        QCOMPARE(items.size(), 5);
        const QStringList names = {"h", "p", "id", "n", "s"};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(items[i].section(u'=', 0, 0), names[i]);
        const QString s = items[4].mid(2);
        // 32 bytes are 256 bits; at six bits per character that takes 43 characters, with no
        // padding.
        QCOMPARE(s.size(), 43);
        QVERIFY(!s.contains(u'=') && !s.contains(u'+') && !s.contains(u'/'));
        QVERIFY(s.contains(u'-') && s.contains(u'_'));
    }

    void exactText()
    {
        const PairingLink link{"100.101.102.103", 47000, agentID, "Studio Mac & Co", secret()};
        // A space must be written as %20 and not as "+", because parsing leaves a plus sign as it
        // is.
        QCOMPARE(link.urlText(), linkText(validQuery()).replace("n=Mac", "n=Studio%20Mac%20%26%20Co"));
        QCOMPARE(link.url().scheme(), "mackivo");
        QCOMPARE(link.url().host(), "pair");
        // The key pairs the fixed identity "pair" with the raw secret bytes, not with their base64
        // text.
        QCOMPARE(link.preSharedKey(), (PreSharedKey{"pair", secret()}));
    }

    void accepted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("name");
        const QString rest = "&id=" + validID + "&n=Mac&s=" + secretText();
        QTest::newRow("port with plus") << linkText("h=10.0.0.1&p=+8080" + rest) << "10.0.0.1" << 8080 << "Mac";
        // Leading zeros are ignored and the number is read as decimal: 0080 is port 80.
        QTest::newRow("port with leading zeros") << linkText("h=10.0.0.1&p=0080" + rest) << "10.0.0.1" << 80 << "Mac";
        QTest::newRow("two h items, first wins") << linkText("h=10.0.0.1&h=10.0.0.2&p=1" + rest) << "10.0.0.1" << 1 << "Mac";
        QTest::newRow("empty name") << linkText("h=x&p=2&id=" + validID + "&n=&s=" + secretText()) << "x" << 2 << "";
        QTest::newRow("lower-case id") << linkText("h=x&p=2&id=" + validID.toLower() + "&n=Mac&s=" + secretText()) << "x" << 2 << "Mac";
        // Unknown items are ignored, even one such as "y" that has no value.
        QTest::newRow("any order, extra items")
            << linkText("s=" + secretText() + "&x=1&n=Mac&id=" + validID + "&p=3&h=x&y") << "x" << 3 << "Mac";
        QTest::newRow("plus stays plus in a name") << linkText("h=x&p=2&id=" + validID + "&n=a+b&s=" + secretText()) << "x" << 2 << "a+b";
        // %3D decodes to "=", which completes the 43 characters to 44. Correct padding is accepted
        // although links are written without it.
        QTest::newRow("padded secret") << linkText("h=x&p=2&id=" + validID + "&n=Mac&s=" + secretText() + "%3D") << "x" << 2 << "Mac";
        QTest::newRow("white space around") << " \t" + linkText(validQuery()) + " \r\n" << "100.101.102.103" << 47000 << "Mac";
        // The port 99 and the user in the authority are ignored; the port comes from the p item.
        QTest::newRow("port and user in authority") << "mackivo://me@pair:99?" + validQuery() << "100.101.102.103" << 47000 << "Mac";
    }
    void accepted()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, name);
        const auto parsed = PairingLink::parse(text);
        QVERIFY(parsed);
        QCOMPARE(QString::fromStdString(parsed->host), host);
        QCOMPARE(int(parsed->port), port);
        QCOMPARE(QString::fromStdString(parsed->agentName), name);
        QCOMPARE(parsed->agentID, agentID);
        QCOMPARE(parsed->secret, secret());
    }

    void rejected_data()
    {
        QTest::addColumn<QString>("text");
        const QString v = validQuery();
        // An empty text marks the control row, for which rejected() uses the unchanged valid link.
        QTest::newRow("control: valid") << QString(); // checked below to parse, so the others fail for their reason
        QTest::newRow("upper-case scheme") << "MACKIVO://pair?" + v;
        QTest::newRow("mixed-case scheme") << "MacKivo://pair?" + v;
        QTest::newRow("upper-case host") << "mackivo://PAIR?" + v;
        QTest::newRow("other scheme") << "https://pair?" + v;
        QTest::newRow("other host") << "mackivo://pairing?" + v;
        QTest::newRow("no host") << "mackivo:pair?" + v;
        QTest::newRow("empty host") << "mackivo:///pair?" + v;
        QTest::newRow("no query") << QString("mackivo://pair");
        QTest::newRow("not a URL") << "mackivo://pair?" + v + " trailing words";
        QTest::newRow("text before") << "link: mackivo://pair?" + v;
        QTest::newRow("h missing") << linkText(v).replace("h=100.101.102.103&", "");
        QTest::newRow("h empty") << linkText(v).replace("h=100.101.102.103", "h=");
        QTest::newRow("h without value") << linkText(v).replace("h=100.101.102.103", "h");
        // The first h item decides even when it is unusable; the valid one after it is not used as
        // a fallback. The next row checks the same for p.
        QTest::newRow("first h without value") << linkText(v).replace("h=100.101.102.103", "h&h=10.0.0.3");
        QTest::newRow("first p invalid") << linkText(v).replace("p=47000", "p=0&p=47000");
        QTest::newRow("p missing") << linkText(v).replace("&p=47000", "");
        QTest::newRow("p empty") << linkText(v).replace("p=47000", "p=");
        QTest::newRow("p without value") << linkText(v).replace("p=47000", "p");
        QTest::newRow("p 0") << linkText(v).replace("p=47000", "p=0");
        QTest::newRow("p +0") << linkText(v).replace("p=47000", "p=+0");
        // One above the 16-bit maximum; a plain narrowing conversion would turn it into 0.
        QTest::newRow("p 65536") << linkText(v).replace("p=47000", "p=65536");
        QTest::newRow("p huge") << linkText(v).replace("p=47000", "p=99999999999999999999");
        QTest::newRow("p negative") << linkText(v).replace("p=47000", "p=-1");
        QTest::newRow("p plus only") << linkText(v).replace("p=47000", "p=+");
        QTest::newRow("p two plus") << linkText(v).replace("p=47000", "p=++1");
        QTest::newRow("p with letter") << linkText(v).replace("p=47000", "p=80a");
        QTest::newRow("p with space") << linkText(v).replace("p=47000", "p=%2080");
        QTest::newRow("p hex") << linkText(v).replace("p=47000", "p=0x50");
        QTest::newRow("id missing") << linkText(v).replace("&id=" + validID, "");
        // QUuid itself reads the braced form, so the link format is deliberately narrower than
        // what QUuid accepts.
        QTest::newRow("id braced") << linkText(v).replace(validID, "{" + validID + "}");
        QTest::newRow("id short") << linkText(v).replace(validID, validID.left(35));
        QTest::newRow("n missing") << linkText(v).replace("&n=Mac", "");
        // The name may be empty, as in "n=", but an item without an equals sign counts as missing.
        QTest::newRow("n without value") << linkText(v).replace("&n=Mac", "&n");
        QTest::newRow("s missing") << linkText(v).replace("&s=" + secretText(), "");
        QTest::newRow("s empty") << linkText(v).replace("s=" + secretText(), "s=");
        // The secret must be exactly 32 bytes, so the neighbours on both sides are tried.
        QTest::newRow("s 31 bytes") << linkText(v).replace(secretText(), secretText(31));
        QTest::newRow("s 33 bytes") << linkText(v).replace(secretText(), secretText(33));
        QTest::newRow("s bad character") << linkText(v).replace(secretText(), secretText().replace(10, 1, "!"));
        // 44 characters without padding decode to 33 bytes, one too many.
        QTest::newRow("s one character too many") << linkText(v).replace(secretText(), secretText() + "A");
        QTest::newRow("s padding inside") << linkText(v).replace(secretText(), secretText().insert(4, "%3D%3D"));
    }
    void rejected()
    {
        QFETCH(QString, text);
        if (text.isEmpty()) {
            QVERIFY(PairingLink::parse(linkText(validQuery())));
            // Both entry points must accept the control link; otherwise the refusals in the other
            // rows would prove nothing.
            QVERIFY(PairingLink::parse(QUrl(linkText(validQuery()))));
            return;
        }
        QVERIFY2(!PairingLink::parse(text), qPrintable(text));
        // The URL entry agrees, except where QUrl itself has already lower-cased scheme or host.
        const QUrl url(text, QUrl::StrictMode);
        // The row's name decides here: any tag containing "case" skips the QUrl check. A new row
        // with that word in its name would lose the check too. Texts that QUrl finds invalid are
        // tested through the text entry alone.
        if (url.isValid() && !QByteArray(QTest::currentDataTag()).contains("case"))
            QVERIFY2(!PairingLink::parse(url), qPrintable(text));
    }
};

QTEST_APPLESS_MAIN(tst_PairingLink)
#include "tst_PairingLink.moc"
