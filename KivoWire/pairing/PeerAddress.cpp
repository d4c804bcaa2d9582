/*
 * Classifies a peer's address text by range. Each public predicate parses the text with
 * normalised() into four or sixteen bytes in network order, then applies the matching range test
 * to those bytes. Nothing is cached or shared, so the calls are independent. The range tests work
 * on parsed bytes, so different spellings of one IPv6 address get the same answer.
 */
#include "KivoWire/pairing/PeerAddress.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace KivoWire::PeerAddress {

namespace {

using IPv4 = std::array<std::uint8_t, 4>;
using IPv6 = std::array<std::uint8_t, 16>;
using Address = std::variant<IPv4, IPv6>;

bool startsWithMappedPrefix(std::string_view text)
{
    constexpr std::string_view prefix = "::ffff:";
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

std::optional<Address> normalised(std::string_view text)
{
    if (const auto zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
    // The dot shows that an IPv4 tail follows; without it, cutting the 7 prefix characters from
    // "::ffff:1" would leave a bare "1".
    if (startsWithMappedPrefix(text) && text.find('.') != std::string_view::npos)
        text = text.substr(7);
    // inet_pton wants a terminated string; an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string terminated(text);
    IPv4 v4{};
    if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1)
        return v4;
    IPv6 v6{};
    if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1)
        return v6;
    return std::nullopt;
}

bool loopback(const Address& address)
{
    if (const auto* v4 = std::get_if<IPv4>(&address))
        return (*v4)[0] == 127;
    constexpr IPv6 one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::get<IPv6>(address) == one;
}

bool tailscale(const Address& address)
{
    if (const auto* v4 = std::get_if<IPv4>(&address))
        return (*v4)[0] == 100 && (*v4)[1] >= 64 && (*v4)[1] <= 127;
    const auto& v6 = std::get<IPv6>(address);
    return v6[0] == 0xfd && v6[1] == 0x7a && v6[2] == 0x11 && v6[3] == 0x5c && v6[4] == 0xa1 && v6[5] == 0xe0;
}

bool localNetwork(const Address& address)
{
    if (const auto* v4 = std::get_if<IPv4>(&address)) {
        const auto [a, b, c, d] = *v4;
        return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    // Tailscale's IPv6 range begins with 0xfd and would otherwise count as unique local below. Its
    // IPv4 range needs no such test, since it overlaps none of the four above.
    if (tailscale(address))
        return false;
    const auto& v6 = std::get<IPv6>(address);
    const bool uniqueLocal = v6[0] == 0xfc || v6[0] == 0xfd;
    // The /10 leaves 0x80 to 0xbf for the second byte, so febf:: is inside and fec0:: is outside.
    const bool linkLocal = v6[0] == 0xfe && v6[1] >= 0x80 && v6[1] <= 0xbf;
    return uniqueLocal || linkLocal;
}

} // namespace

bool isLoopback(std::string_view address)
{
    const auto parsed = normalised(address);
    return parsed && loopback(*parsed);
}

bool isTailscale(std::string_view address)
{
    const auto parsed = normalised(address);
    return parsed && tailscale(*parsed);
}

bool isLocalNetwork(std::string_view address)
{
    const auto parsed = normalised(address);
    return parsed && localNetwork(*parsed);
}

bool isAllowedPeer(std::string_view address)
{
    const auto parsed = normalised(address);
    // Tailscale has to be asked separately because localNetwork() excludes its IPv6 range.
    // Unparsable text stops at the first operand.
    return parsed && (loopback(*parsed) || tailscale(*parsed) || localNetwork(*parsed));
}

} // namespace KivoWire::PeerAddress
