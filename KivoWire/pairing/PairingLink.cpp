/*
 * Writes a pairing link as URL text and reads one back, giving either a complete link or nothing.
 * Writing goes through urlText(), and url() only parses that text again. Reading pasted text first
 * checks the scheme and host as typed, then builds a QUrl and hands it to the URL overload, which
 * extracts and checks the fields. The two directions must stay in step: item names, encoding and
 * the 32-byte secret length have to match on both sides.
 */
#include "KivoWire/pairing/PairingLink.h"

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/coding/Uuid.h"

#include <QByteArrayList>

#include <string_view>

namespace KivoWire {

namespace {

QByteArray percentEncoded(const std::string& value)
{
    // Everything but the unreserved characters is encoded, so "&", "#", "=", "+", spaces and
    // non-ASCII bytes all come back unchanged.
    return QByteArray(value.data(), qsizetype(value.size())).toPercentEncoding();
}

// One query item as the URL holds it: a name, and a value unless the item had no "=".
struct QueryItem {
    QString name;
    std::optional<QString> value;
};

// Splits the query while it is still percent-encoded and decodes each piece afterwards. Decoding
// first would turn an encoded "&" or "=" inside a value into a separator: "n=A%26B&p=1" must give
// n = "A&B" and p = "1".
std::vector<QueryItem> queryItems(const QUrl& url)
{
    std::vector<QueryItem> items;
    if (!url.hasQuery())
        return items;
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& part : query.split('&')) {
        const qsizetype equals = part.indexOf('=');
        if (equals < 0)
            items.push_back({QUrl::fromPercentEncoding(part), std::nullopt});
        else
            items.push_back({QUrl::fromPercentEncoding(part.left(equals)), QUrl::fromPercentEncoding(part.mid(equals + 1))});
    }
    return items;
}

// The value of the first item with this name; an item without a value counts as missing.
std::optional<QString> firstValue(const std::vector<QueryItem>& items, QStringView name)
{
    // The first match decides even when it has no value: for "p&p=5" the result is nothing, not
    // "5".
    for (const auto& item : items) {
        if (item.name == name)
            return item.value;
    }
    return std::nullopt;
}

// Decimal digits with an optional leading "+", at most 65,535.
std::optional<std::uint16_t> parsePort(QStringView text)
{
    if (text.startsWith(u'+'))
        text = text.mid(1);
    // Catches a lone "+" as well as empty text; otherwise the loop would not run and the result
    // would be 0.
    if (text.isEmpty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // The limit is tested after each digit, so value is at most 65535 before the next
        // multiplication and cannot overflow 32 bits. "65536" reaches 6553, then 65536, and is
        // refused; leading zeros do no harm.
        value = value * 10 + std::uint32_t(c.unicode() - u'0');
        if (value > 65535)
            return std::nullopt;
    }
    return std::uint16_t(value);
}

// Maps the URL alphabet to the standard one and restores the dropped padding, so the JSON coder's
// base64 reader can do the decoding. A 32-byte secret arrives as 43 characters and gets one "=" to
// make 44.
std::optional<QByteArray> decodeBase64Url(const QString& text)
{
    std::string standard = text.toStdString();
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    auto bytes = Json::fromJson<QByteArray>(Json::Decoded(std::move(standard)));
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

// The host exactly as written between "//" and the path, query or fragment, without user
// information and port.
QStringView rawHost(QStringView afterScheme)
{
    // The cuts must come in this order: end of the authority, user information, port.
    // "//me@pair:80?n=a@b" becomes "me@pair:80", then "pair:80", then "pair"; searching for "@"
    // first would find the one in the query.
    if (!afterScheme.startsWith(u"//"))
        return {};
    QStringView authority = afterScheme.mid(2);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        if (authority[i] == u'/' || authority[i] == u'?' || authority[i] == u'#') {
            authority = authority.left(i);
            break;
        }
    }
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
        authority = authority.mid(at + 1);
    // A bracketed IPv6 literal has colons of its own, so it is left whole.
    if (!authority.startsWith(u'[')) {
        if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0)
            authority = authority.left(colon);
    }
    return authority;
}

} // namespace

QUrl PairingLink::url() const
{
    // The text is pure ASCII because free-form values are percent-encoded, so toLatin1() loses
    // nothing.
    return QUrl::fromEncoded(urlText().toLatin1(), QUrl::StrictMode);
}

QString PairingLink::urlText() const
{
    QByteArray text;
    text += urlScheme;
    text += "://";
    text += urlHost;
    text += "?h=" + percentEncoded(host);
    text += "&p=" + QByteArray::number(port);
    text += "&id=" + QByteArray::fromStdString(uuidText(agentID));
    text += "&n=" + percentEncoded(agentName);
    // The base64url alphabet without "=" needs no percent-encoding.
    text += "&s=" + secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(text);
}

std::optional<PairingLink> PairingLink::parse(const QUrl& url)
{
    if (!url.isValid() || url.scheme() != QLatin1StringView(urlScheme) || url.host() != QLatin1StringView(urlHost))
        return std::nullopt;
    const auto items = queryItems(url);

    const auto host = firstValue(items, u"h");
    if (!host || host->isEmpty())
        return std::nullopt;

    const auto portText = firstValue(items, u"p");
    if (!portText)
        return std::nullopt;
    const auto port = parsePort(*portText);
    // parsePort() accepts 0, which is no port to dial, so it is refused here.
    if (!port || *port == 0)
        return std::nullopt;

    const auto idText = firstValue(items, u"id");
    if (!idText)
        return std::nullopt;
    const auto agentID = Json::fromJson<QUuid>(Json::Decoded(idText->toStdString()));
    if (!agentID)
        return std::nullopt;

    // Only a missing name is refused; "n=" gives a link with an empty agent name.
    const auto name = firstValue(items, u"n");
    if (!name)
        return std::nullopt;

    const auto secretText = firstValue(items, u"s");
    if (!secretText)
        return std::nullopt;
    auto secret = decodeBase64Url(*secretText);
    if (!secret || secret->size() != 32)
        return std::nullopt;

    return PairingLink{host->toStdString(), *port, *agentID, name->toStdString(), std::move(*secret)};
}

std::optional<PairingLink> PairingLink::parse(const QString& text)
{
    const QString trimmed = text.trimmed();
    // QUrl lower-cases the scheme and the host, so both are checked as written first.
    const QLatin1StringView scheme(urlScheme);
    // The colon check stops a longer scheme that merely begins with ours. For text that ends right
    // after the scheme, mid() is empty and the test fails too.
    if (!trimmed.startsWith(scheme) || trimmed.mid(scheme.size(), 1) != u":")
        return std::nullopt;
    if (rawHost(QStringView(trimmed).mid(scheme.size() + 1)) != QLatin1StringView(urlHost))
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return parse(url);
}

} // namespace KivoWire
