/*
 * Converts between a QUuid and its text through the sixteen bytes in RFC 4122 order, so digit
 * pairs follow byte order in both directions.
 */
#include "KivoWire/coding/Uuid.h"

#include <array>

namespace KivoWire {

namespace {

constexpr char hexDigitsUpper[] = "0123456789ABCDEF";
constexpr std::array<int, 5> uuidGroups = {8, 4, 4, 4, 12};

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string uuidText(const QUuid& id)
{
    const QByteArray bytes = id.toRfc4122();
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Two digits per byte, so the 8-4-4-4 groups end before bytes 4, 6, 8 and 10.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        // Plain char may be signed: uncast, 0xC3 could be negative and b >> 4 would index before
        // the table.
        const auto b = static_cast<unsigned char>(bytes[i]);
        text.push_back(hexDigitsUpper[b >> 4]);
        text.push_back(hexDigitsUpper[b & 0xF]);
    }
    return text;
}

std::optional<QUuid> parseUuid(std::string_view text)
{
    // This bounds every read below: 32 digits and 4 hyphens use up exactly 36 characters.
    if (text.size() != 36)
        return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    std::size_t at = 0;
    std::size_t byte = 0;
    for (std::size_t group = 0; group < uuidGroups.size(); ++group) {
        if (group > 0 && text[at++] != '-')
            return std::nullopt;
        for (int i = 0; i < uuidGroups[group]; i += 2) {
            const int high = hexValue(text[at]);
            const int low = hexValue(text[at + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "c3" gives 12 << 4 | 3 = 195.
            bytes[byte++] = static_cast<unsigned char>(high << 4 | low);
            at += 2;
        }
    }
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
}

} // namespace KivoWire
