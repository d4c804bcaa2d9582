#pragma once

#include "MacKivoAgent/AgentStatus.h"
#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/platform/LoginItem.h"
#include "MacKivoAgent/platform/SystemLog.h"

#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/pairing/KeychainStore.h"

#include <QCoroTask>
#include <QFuture>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace MacKivo {

// The agent process's central object, created once at launch: the agent's identity and name, the
// paired devices kept in the secret store, the server, the routing of every service frame, the
// recent log, and the few operations the tray and the command line need.
//
// Everything runs on the main thread. After start-up the secret store is called on a thread of the
// model's own, one call after another, and awaited: a keyring that does not answer holds up that
// thread until its deadline, never the phones.
class AgentModel : public QObject {
    Q_OBJECT

public:
    // The keychain service (and log identifier) of the agent.
    static constexpr const char* bundleIdentifier = "nimbrel-agent";
    // The secret-store account holding the paired devices.
    static constexpr const char* devicesAccount = "devices";
    static constexpr int recentLogLimit = 100;

    // A clock that goes on while the computer sleeps: CLOCK_BOOTTIME.
    using BootClock = std::function<std::chrono::nanoseconds()>;
    static std::chrono::nanoseconds bootTime();

    // What the model is built from; each member left empty gets the real thing.
    struct Options {
        std::uint16_t port = KivoWire::defaultPort;
        std::chrono::milliseconds pairingLifetime = std::chrono::seconds(300);
        std::chrono::milliseconds handshakeTimeout = KivoWire::AgentServer::defaultHandshakeTimeout;
        // After a failed start, listening is tried again after this delay, doubling up to the most.
        std::chrono::milliseconds retryDelay = std::chrono::seconds(1);
        std::chrono::milliseconds maxRetryDelay = std::chrono::seconds(30);
        std::shared_ptr<KivoWire::KeychainStore> store;
        std::shared_ptr<SystemLog> systemLog;
        std::shared_ptr<LoginItem> loginItem;
        std::optional<QString> computerName;
        // What serves screen sharing, in words, for the status (empty: not said).
        QString screenSharing;
        BootClock bootClock = bootTime;
        // The services, in the order they hear that a phone has gone and that the agent stops; two
        // never serve the same channel. Empty: the agent's own.
        std::vector<std::shared_ptr<Service>> services;
    };

    // The start-up sequence: identity, devices, name, server; listening starts right after.
    explicit AgentModel(Options options, QObject* parent = nullptr);
    ~AgentModel() override;

    KivoWire::AgentServer& server() { return *m_server; }
    const KivoWire::AgentServer& server() const { return *m_server; }
    const QStringList& recentLog() const { return m_recentLog; }
    // A line as the recent log holds it: the locale's time of day, and the date too once the day
    // is not the day the agent started (a log of a long run tells its days apart).
    static QString logEntry(const QString& line, const QDateTime& now, QDate startDay);
    const std::optional<QString>& startError() const { return m_startError; }
    // Which secret store holds the paired devices, in words.
    QString storeDescription() const;
    // How the agent is doing, and its paired devices, as the front ends show them.
    AgentStatus status() const;
    // Whether a service has work under way that ending the agent would end (Service::isBusy).
    bool isBusy() const;
    std::vector<DeviceRow> deviceRows() const;

    // Starts (or restarts) listening and records the outcome in startError. After a failure it tries
    // again by itself, 1 s later at first and then twice as long each time up to 30 s, until listening
    // succeeds or start is called again (which begins the backoff anew); each distinct error is logged
    // once.
    QCoro::Task<> start();
    // Opens a pairing invitation on the best local address; it expires after the pairing lifetime,
    // counted on the boot clock so that time asleep counts too. When it could not be opened, the
    // reason (also logged). How it ends is told by the server's pairingEnded.
    QCoro::Task<std::expected<KivoWire::PairingLink, QString>> openPairing();
    // Withdraws the open invitation, if any, and its expiry.
    void closePairing();
    // Forgets a device and rebuilds the listener without its key. The list is saved as after every
    // change: in the background, in order.
    QCoro::Task<> removeDevice(KivoWire::PairedDevice device);

    bool openAtLogin() const;
    // Switches the login item; a failure is logged ("Open at Login: …") and returned, and changes nothing.
    std::expected<void, QString> setOpenAtLogin(bool enabled);

    // Records one finished line (as a service's or the server's log hands it over): the system log,
    // then the recent log as local time, two spaces, the line.
    void log(const QString& line);
    // Records a line of the agent's own words with outside text escaped and clipped in place of
    // %1 … %9 (KivoWire::Text::LogLine).
    template <typename... Args>
    void log(KivoWire::Text::LogFormat<std::type_identity_t<Args>...> format, const Args&... args)
    {
        log(KivoWire::Text::LogLine(format, args...));
    }
    void log(const KivoWire::Text::LogLine& line) { log(line.text()); }

    // The running service of type S, for front ends that offer its operations; nothing without one.
    template <class S>
    S* service() const
    {
        for (const auto& service : m_services)
            if (auto* found = dynamic_cast<S*>(service.get()))
                return found;
        return nullptr;
    }
    // Hands an identified phone's frame to the service that owns its channel; a frame of a channel
    // nobody serves is dropped.
    void route(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame);
    // A phone's connection has ended: every service forgets it, in order.
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link);
    // Ends the agent's work in order: the services stop, then the server says goodbye to every phone
    // and closes; it ends once the paired devices are saved, so that a change just before is kept.
    QCoro::Task<> stop();

signals:
    void recentLogChanged();
    // One new entry of the recent log (local time, two spaces, the line).
    void logged(const QString& entry);
    void startErrorChanged();
    // The login item was switched through setOpenAtLogin.
    void openAtLoginChanged();

private:
    // How often an open invitation's expiry is checked against the boot clock: a timer alone runs
    // on a clock that stops while the computer sleeps.
    static constexpr std::chrono::seconds pairingExpiryCheck{1};

    QCoro::Task<> listen(bool fresh);
    void setStartError(std::optional<QString> error);
    void checkPairingExpiry();
    void devicesChanged(std::vector<KivoWire::PairedDevice> devices);
    // Saves the waiting device lists, one after another, until none is left.
    QCoro::Task<> saveDevices();
    static QUuid loadIdentity();

    std::shared_ptr<KivoWire::KeychainStore> m_store;
    std::shared_ptr<SystemLog> m_systemLog;
    std::shared_ptr<LoginItem> m_loginItem;
    std::unique_ptr<KivoWire::AgentServer> m_server;
    std::vector<std::shared_ptr<Service>> m_services;
    // Channel (by raw value) → the service that serves it.
    std::array<Service*, KivoWire::allChannels.size()> m_routes{};
    QStringList m_recentLog;
    QDate m_startDay = QDate::currentDate();
    std::optional<QString> m_startError;
    std::uint16_t m_port;
    QString m_screenSharing;
    QTimer m_pairingTimeout;
    BootClock m_bootClock;
    std::chrono::milliseconds m_pairingLifetime;
    std::chrono::nanoseconds m_pairingDeadline{0};
    QTimer m_retry;
    std::chrono::milliseconds m_retryDelay;
    std::chrono::milliseconds m_maxRetryDelay;
    int m_retryAttempt = 0;
    std::optional<QString> m_loggedStartError;
    // Set when the stored device list could not be read at start-up (the store failed, as opposed
    // to holding nothing): until a read succeeds, the stored list is never overwritten.
    bool m_storedDevicesUnread = false;
    // The secret store's thread after start-up: one thread, so its calls run in the order they are
    // made. A save under way holds it (and the store) until it ends, so the model may go first.
    std::shared_ptr<QThreadPool> m_storeThread;
    // The newest device list not yet handed to the store. Lists that come while a save runs wait
    // here, each replacing the one before (every list is complete).
    std::optional<std::vector<KivoWire::PairedDevice>> m_unsavedDevices;
    // Running while device lists are being saved; stop() awaits it.
    QFuture<void> m_devicesSaved;
    // Set by stop(): a save that ends later no longer rebuilds the listener.
    bool m_stopping = false;
};

} // namespace MacKivo
