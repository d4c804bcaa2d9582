#pragma once

// How the agent is doing, as the front ends show it: built by the model, printed by the command line
// (`status`, `devices`) and shown by the tray, so both say the same. The command line's socket
// carries it as JSON.

#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/JsonCoder.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MacKivo {

struct DeviceRow {
    QUuid id;
    std::string name;
    KivoWire::Date pairedAt;
    bool connected = false;
    KIVO_FIELDS(DeviceRow, id, name, pairedAt, connected)

    // One line: id, name, paired time (local, ISO 8601), connected or not; tab-separated. The name a
    // phone chose shows its control characters as escapes, so it cannot break the line.
    QString line() const;
};

struct AgentStatus {
    QUuid agentID;
    std::string agentName;
    std::optional<std::uint16_t> listeningPort; // set while the main listener is ready
    std::optional<std::string> failure;         // why the main listener failed, when it did
    std::optional<std::string> startError;      // the last start attempt's error
    std::optional<std::string> tailscaleAddress;
    std::optional<std::string> lanAddress;
    std::string secretStore;
    // What serves screen sharing, in words ("X11", "GNOME remote desktop", "desktop portal"...).
    std::string screenSharing;
    bool pairingOpen = false;
    std::vector<DeviceRow> devices;
    KIVO_FIELDS(AgentStatus, agentID, agentName, listeningPort, failure, startError, tailscaleAddress, lanAddress,
                secretStore, screenSharing, pairingOpen, devices)

    // The status as lines of text: the agent, then listeningLine(), then the rest.
    QStringList lines() const;
    // "Listening on port 47811", "Not listening: …": what a service manager shows as the status.
    QString listeningLine() const;
};

} // namespace MacKivo
