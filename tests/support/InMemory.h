#pragma once
// Stand-ins for an agent in tests and benchmarks: secrets in memory and a log that only records.

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/platform/SystemLog.h"

#include "KivoWire/pairing/KeychainStore.h"

#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace ServiceTest {

// Secrets in memory; `failing` makes every call fail the way a locked or absent keyring does.
class MemoryBackend : public KivoWire::SecretBackend {
public:
    std::map<std::string, QByteArray> items;
    bool failing = false;
    int writes = 0;

    std::expected<std::optional<QByteArray>, KivoWire::KeychainError> read(const std::string&, const std::string& account) override
    {
        if (failing)
            return std::unexpected(KivoWire::KeychainError{2, "The keyring is locked"});
        const auto found = items.find(account);
        return found == items.end() ? std::optional<QByteArray>() : std::optional<QByteArray>(found->second);
    }
    std::expected<void, KivoWire::KeychainError> write(const std::string&, const std::string& account, const QByteArray& data) override
    {
        if (failing)
            return std::unexpected(KivoWire::KeychainError{2, "The keyring is locked"});
        ++writes;
        items[account] = data;
        return {};
    }
    std::expected<void, KivoWire::KeychainError> remove(const std::string&, const std::string& account) override
    {
        items.erase(account);
        return {};
    }
    std::string description() const override { return "memory"; }
};

// The agent's system log, kept in a list.
class RecordingLog : public MacKivo::SystemLog {
public:
    QStringList lines;
    void write(const QString& line) override { lines << line; }
};

// An agent model's options for a test or a benchmark: any free port (processes run side by side),
// `devices` paired with their secrets in `backend`, `log` as the system log, and `services`.
inline MacKivo::AgentModel::Options agentOptions(const std::shared_ptr<MemoryBackend>& backend, const std::vector<KivoWire::PairedDevice>& devices,
                                                 std::vector<std::shared_ptr<MacKivo::Service>> services,
                                                 std::shared_ptr<MacKivo::SystemLog> log, const QString& computerName)
{
    backend->items[MacKivo::AgentModel::devicesAccount] = *KivoWire::encodeJSON(devices);
    MacKivo::AgentModel::Options options;
    options.port = 0;
    options.store = std::make_shared<KivoWire::KeychainStore>(MacKivo::AgentModel::bundleIdentifier, backend);
    options.systemLog = std::move(log);
    options.computerName = computerName;
    options.services = std::move(services);
    return options;
}

} // namespace ServiceTest
