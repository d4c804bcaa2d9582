#include "MacKivoAgent/AdvertisedAddress.h"

#include "KivoWire/pairing/PeerAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace MacKivo {

InterfaceAddress InterfaceAddress::fromText(std::string interfaceName, std::string_view numericHost)
{
    InterfaceAddress entry{std::move(interfaceName), std::nullopt};
    const std::string text(numericHost);
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        entry.address = storage;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        entry.address = storage;
    }
    return entry;
}

std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        InterfaceAddress address{entry->ifa_name ? entry->ifa_name : "", std::nullopt};
        if (entry->ifa_addr) {
            sockaddr_storage storage{};
            // Only the families whose size is known are copied whole; the rest keep their family.
            std::size_t size = sizeof(sa_family_t);
            if (entry->ifa_addr->sa_family == AF_INET)
                size = sizeof(sockaddr_in);
            else if (entry->ifa_addr->sa_family == AF_INET6)
                size = sizeof(sockaddr_in6);
            std::memcpy(&storage, entry->ifa_addr, size);
            address.address = storage;
        }
        entries.push_back(std::move(address));
    }
    freeifaddrs(list);
    return entries;
}

std::optional<std::string> firstInterfaceAddress(const std::function<bool(std::string_view)>& predicate,
                                                 const InterfaceList& interfaces)
{
    const auto entries = interfaces();
    if (!entries)
        return std::nullopt;
    for (const auto& entry : *entries) {
        if (!entry.address || entry.address->ss_family != AF_INET)
            continue;
        std::array<char, NI_MAXHOST> host{};
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in), host.data(),
                        socklen_t(host.size()), nullptr, 0, NI_NUMERICHOST)
            != 0)
            continue;
        const std::string text(host.data());
        if (predicate(text))
            return text;
    }
    return std::nullopt;
}

std::optional<std::string> tailscaleAddress(const InterfaceList& interfaces)
{
    return firstInterfaceAddress(KivoWire::PeerAddress::isTailscale, interfaces);
}

std::optional<std::string> lanAddress(const InterfaceList& interfaces)
{
    return firstInterfaceAddress(
        [](std::string_view address) {
            return KivoWire::PeerAddress::isLocalNetwork(address) && !address.starts_with("169.254.");
        },
        interfaces);
}

std::string pairingHost(const InterfaceList& interfaces)
{
    if (auto address = tailscaleAddress(interfaces))
        return std::move(*address);
    if (auto address = lanAddress(interfaces))
        return std::move(*address);
    return "127.0.0.1";
}

} // namespace MacKivo
