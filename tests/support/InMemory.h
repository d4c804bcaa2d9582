#pragma once
// Stand-ins for an agent in tests and benchmarks: secrets in memory and a log that only records.

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/platform/SystemLog.h"

#include "KivoWire/pairing/KeychainStore.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ServiceTest {

// Secrets in memory, usable from any thread as the agent's stores are. `failing` makes every call
// fail the way a locked or absent keyring does; hold() makes reads and writes wait until release(),
// the way a keyring that does not answer does, but at most `holdLimit`, after which they time out.
class MemoryBackend : public KivoWire::SecretBackend {
public:
    // Filled before the backend is in use; then read through item().
    std::map<std::string, QByteArray> items;
    std::atomic<bool> failing = false;
    std::chrono::milliseconds holdLimit{30000};

    std::expected<std::optional<QByteArray>, KivoWire::KeychainError> read(const std::string&, const std::string& account) override
    {
        std::unique_lock lock(m_mutex);
        if (!pass(lock))
            return std::unexpected(timedOut());
        if (failing)
            return std::unexpected(KivoWire::KeychainError{2, "The keyring is locked"});
        const auto found = items.find(account);
        return found == items.end() ? std::optional<QByteArray>() : std::optional<QByteArray>(found->second);
    }
    std::expected<void, KivoWire::KeychainError> write(const std::string&, const std::string& account, const QByteArray& data) override
    {
        std::unique_lock lock(m_mutex);
        if (!pass(lock))
            return std::unexpected(timedOut());
        if (failing)
            return std::unexpected(KivoWire::KeychainError{2, "The keyring is locked"});
        m_written.push_back(data);
        items[account] = data;
        return {};
    }
    std::expected<void, KivoWire::KeychainError> remove(const std::string&, const std::string& account) override
    {
        std::lock_guard lock(m_mutex);
        items.erase(account);
        return {};
    }
    std::string description() const override { return "memory"; }

    std::optional<QByteArray> item(const std::string& account) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = items.find(account);
        return found == items.end() ? std::nullopt : std::optional<QByteArray>(found->second);
    }
    // What every write stored, in order.
    std::vector<QByteArray> written() const
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }
    // The calls waiting for release().
    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    // Waits while held; false when the hold outlasted the limit.
    bool pass(std::unique_lock<std::mutex>& lock)
    {
        ++m_waiting;
        const bool released = m_released.wait_for(lock, holdLimit, [this] { return !m_held; });
        --m_waiting;
        return released;
    }
    KivoWire::KeychainError timedOut() const
    {
        return KivoWire::KeychainError{24, "The keyring did not answer within " + std::to_string(holdLimit.count()) + " ms"};
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_waiting = 0;
    std::vector<QByteArray> m_written;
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
