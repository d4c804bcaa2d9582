#pragma once

#include <string_view>

// Which peers the agent admits, judged by their address text alone.
//
// Every predicate first normalises the text: it is cut at the first "%" (an IPv6 zone such as
// "%eth0"), and an IPv4-mapped IPv6 address ("::ffff:192.168.1.20") becomes plain IPv4. The rest is
// read as a dotted-quad IPv4 address or else as an IPv6 address; text that is neither makes every
// predicate false.
namespace KivoWire::PeerAddress {

// 127.0.0.0/8, ::1.
bool isLoopback(std::string_view address);
// 100.64.0.0/10, fd7a:115c:a1e0::/48.
bool isTailscale(std::string_view address);
// 10/8, 169.254/16, 172.16/12, 192.168/16; fc00::/7 (but not Tailscale's range) and fe80::/10.
bool isLocalNetwork(std::string_view address);
// Loopback, Tailscale or the local network.
bool isAllowedPeer(std::string_view address);

} // namespace KivoWire::PeerAddress
