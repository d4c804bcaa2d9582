#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The address the agent advertises in a pairing link and shows in its menu, picked from the
// system's interface addresses. Only IPv4 addresses are ever advertised.
namespace MacKivo {

// One entry of the interface address list.
struct InterfaceAddress {
    std::string interfaceName;
    std::optional<sockaddr_storage> address; // none when the entry carries no address

    // An entry for a numeric IPv4 or IPv6 address ("192.168.1.20", "fe80::1"); an entry without an
    // address when the text is neither.
    static InterfaceAddress fromText(std::string interfaceName, std::string_view numericHost);
};

// Produces the interface address list, in the system's order; nothing when it cannot be read.
using InterfaceList = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The system's list (getifaddrs), in its order.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses();

// The numeric text of the first IPv4 address in the list for which `predicate` holds.
std::optional<std::string> firstInterfaceAddress(const std::function<bool(std::string_view)>& predicate,
                                                 const InterfaceList& interfaces = systemInterfaceAddresses);
// The first Tailscale address (100.64.0.0/10).
std::optional<std::string> tailscaleAddress(const InterfaceList& interfaces = systemInterfaceAddresses);
// The first private local-network address; link-local 169.254.x.x is never advertised.
std::optional<std::string> lanAddress(const InterfaceList& interfaces = systemInterfaceAddresses);
// Tailscale, else the local network, else "127.0.0.1".
std::string pairingHost(const InterfaceList& interfaces = systemInterfaceAddresses);

} // namespace MacKivo
