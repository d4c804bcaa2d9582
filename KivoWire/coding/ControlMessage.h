#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <QUuid>

#include <cstdint>
#include <string>

namespace KivoWire {

// The version both ends put in their hello; the agent refuses any other.
inline constexpr std::uint16_t protocolVersion = 2;

struct Hello {
    enum class Role { phone, agent };
    friend constexpr auto jsonRawValues(Role)
    {
        return std::array{std::pair{Role::phone, "phone"}, std::pair{Role::agent, "agent"}};
    }

    std::uint16_t protocolVersion = KivoWire::protocolVersion;
    QUuid deviceID;
    std::string deviceName;
    Role role = Role::phone;
    KIVO_FIELDS(Hello, protocolVersion, deviceID, deviceName, role)
};

struct PairRequest {
    QUuid deviceID;
    std::string deviceName;
    KIVO_FIELDS(PairRequest, deviceID, deviceName)
};

struct PairGrant {
    QUuid agentID;
    std::string agentName;
    std::uint16_t port = 0;  // the agent's main listener, which paired connections use
    QByteArray key;          // the pre-shared key issued to this phone
    KIVO_FIELDS(PairGrant, agentID, agentName, port, key)
};

// The messages of the control channel.
struct ControlMessage {
    struct hello { Hello _0; KIVO_CASE(hello, _0) };
    struct pairRequest { PairRequest _0; KIVO_CASE(pairRequest, _0) };
    struct paired { PairGrant _0; KIVO_CASE(paired, _0) };
    struct goodbye { std::string reason; KIVO_CASE(goodbye, reason) };
    struct ping { std::uint64_t id = 0; KIVO_CASE(ping, id) };
    struct pong { std::uint64_t id = 0; KIVO_CASE(pong, id) };
    KIVO_CASES(ControlMessage, hello, pairRequest, paired, goodbye, ping, pong)
};

// The goodbye reasons the agent sends. A phone treats a reason containing "removed" as final.
namespace Goodbye {
inline constexpr const char* versionMismatch = "Nimbrel versions don't match. Update the app and the agent.";
inline constexpr const char* notPaired = "This device isn't paired with this Mac";
inline constexpr const char* removed = "This device was removed on the Mac";
inline constexpr const char* agentStopped = "Agent stopped";
inline constexpr const char* paired = "Paired";
} // namespace Goodbye

} // namespace KivoWire
