#pragma once

#include "KivoWire/terminal/RemoteHost.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace MacKivo {

// Lets racing callbacks agree on which one acts: the first claim wins.
struct OnceFlag {
    std::mutex lock;
    bool claimed = false;

    // True for the first caller only.
    bool claim()
    {
        std::lock_guard guard(lock);
        if (claimed)
            return false;
        claimed = true;
        return true;
    }
};

// The hosts a phone may open an ssh terminal to: the aliases of ~/.ssh/config, probed on the ssh port
// in parallel, then the Tailscale peers (`tailscale status --json`) that are not phones and not named
// like an alias. Nothing is cached: each call looks again. Never fails: what cannot be read or run
// adds no hosts. Call on the main thread.
namespace HostDiscovery {

inline constexpr std::uint16_t sshPort = 22;
inline constexpr std::chrono::milliseconds probeTimeout{1500};

struct Options {
    std::uint16_t port = sshPort;                     // probed on the ssh hosts
    std::chrono::milliseconds timeout = probeTimeout; // a probe's patience
};

QCoro::Task<std::vector<KivoWire::RemoteHost>> discoverHosts(Options options = {});

// Whether a TCP connection to `host` (a name or an address, used as it is) on `port` is accepted
// within `timeout`; false at once when it is refused or the name does not resolve.
QCoro::Task<bool> reachable(QString host, std::uint16_t port = sshPort, std::chrono::milliseconds timeout = probeTimeout);

} // namespace HostDiscovery
} // namespace MacKivo
