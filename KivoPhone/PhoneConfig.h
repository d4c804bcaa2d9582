#pragma once

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/endpoints/PhoneClient.h"

#include <QString>
#include <QUuid>

#include <expected>
#include <optional>
#include <string>

namespace KivoPhone {

// This phone's own identity, made on first use and kept with the pairing.
struct PhoneIdentity {
    QUuid deviceID;
    std::string deviceName;
    KIVO_FIELDS(PhoneIdentity, deviceID, deviceName)
};

// Where this phone last put the agent's pointer: fractions of the main display, 0,0 its top-left
// corner.
struct PointerPosition {
    double x = 0.5;
    double y = 0.5;
    KIVO_FIELDS(PointerPosition, x, y)
};

// Why the configuration could not be read or written.
struct ConfigError {
    std::string message;
    const std::string& description() const { return message; }
    bool operator==(const ConfigError&) const = default;
};

// The command-line phone's files: its identity and the agent it paired with, in an owner-only
// folder (0700) under the user's configuration folder, each file owner-only (0600) and replaced
// atomically. The agent file holds the device key: nothing here prints or logs it.
class PhoneConfig {
public:
    static constexpr const char* folderName = "nimbrel-phone";
    static constexpr const char* identityFile = "identity.json";
    static constexpr const char* agentFile = "agent.json";
    static constexpr const char* pointerFile = "pointer.json";

    // $XDG_CONFIG_HOME/nimbrel-phone, or ~/.config/nimbrel-phone when the variable is unset, empty or
    // not an absolute path. Read from the environment when called.
    static QString defaultFolder();

    explicit PhoneConfig(QString folder = defaultFolder());
    const QString& folder() const { return m_folder; }

    // The stored identity, if any.
    std::expected<std::optional<PhoneIdentity>, ConfigError> identity() const;
    // The stored identity, made and saved first if there is none (a new UUID and `name`, else the
    // host name). A given name different from the stored one replaces it.
    std::expected<PhoneIdentity, ConfigError> ensureIdentity(const std::optional<std::string>& name);

    // The paired agent, if any.
    std::expected<std::optional<KivoWire::PairedAgent>, ConfigError> agent() const;
    std::expected<void, ConfigError> saveAgent(const KivoWire::PairedAgent& agent);
    // Forgets the paired agent; forgetting nothing succeeds.
    std::expected<void, ConfigError> forgetAgent();

    // Where `input move` and `input click` last put the pointer, if they ever did.
    std::expected<std::optional<PointerPosition>, ConfigError> pointer() const;
    std::expected<void, ConfigError> savePointer(const PointerPosition& position);

    // The device name used when none is given: the host name, else "Phone".
    static std::string defaultDeviceName();

private:
    template <class T>
    std::expected<std::optional<T>, ConfigError> read(const char* name) const;
    std::expected<void, ConfigError> write(const char* name, const QByteArray& bytes);
    std::expected<void, ConfigError> ensureFolder();
    QString pathOf(const char* name) const;

    QString m_folder;
};

} // namespace KivoPhone
