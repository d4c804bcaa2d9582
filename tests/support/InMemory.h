#pragma once
// Stand-ins for an agent in tests and benchmarks: secrets in memory and a log that only records.

#include "MacKivoAgent/platform/SystemLog.h"

#include "KivoWire/pairing/KeychainStore.h"

#include <QStringList>

#include <map>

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

} // namespace ServiceTest
