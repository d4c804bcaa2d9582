#include "AgentModel.h"

#include "MacKivoAgent/AdvertisedAddress.h"
#include "MacKivoAgent/platform/ComputerName.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/SecretStore.h"

#include "KivoWire/coding/Text.h"
#include "KivoWire/coding/Uuid.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <QSettings>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <ctime>

namespace MacKivo {

using namespace KivoWire;

namespace {

QString describe(const KeychainStore::Failure& failure) { return QString::fromStdString(failure.description()); }

bool isStoreError(const KeychainStore::Failure& failure)
{
    return std::holds_alternative<KeychainError>(failure.reason);
}

// The stored devices, read on `thread`.
QFuture<std::expected<std::optional<std::vector<PairedDevice>>, KeychainStore::Failure>>
readDevices(QThreadPool& thread, const std::shared_ptr<KeychainStore>& store)
{
    return QtConcurrent::run(&thread, [store] { return store->load<std::vector<PairedDevice>>(AgentModel::devicesAccount); });
}

// Saves `devices` on `thread`.
QFuture<std::expected<void, KeychainStore::Failure>> writeDevices(QThreadPool& thread, const std::shared_ptr<KeychainStore>& store,
                                                                  const std::vector<PairedDevice>& devices)
{
    return QtConcurrent::run(&thread, [store, devices] { return store->save(devices, AgentModel::devicesAccount); });
}

// The locale's time of day with seconds and without a time zone.
QString timeOfDay(QTime time)
{
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale::system().toString(time, format.trimmed());
}

} // namespace

AgentModel::AgentModel(Options options, QObject* parent)
    : QObject(parent)
    , m_store(options.store ? std::move(options.store) : std::make_shared<KeychainStore>(bundleIdentifier, SecretStore::open(bundleIdentifier)))
    , m_systemLog(options.systemLog ? std::move(options.systemLog) : makeSystemLog())
    , m_loginItem(options.loginItem ? std::move(options.loginItem)
                                    : std::shared_ptr<LoginItem>(makeLoginItem(QCoreApplication::applicationFilePath())))
    , m_port(options.port)
    , m_screenSharing(options.screenSharing)
    , m_bootClock(std::move(options.bootClock))
    , m_pairingLifetime(options.pairingLifetime)
    , m_retryDelay(options.retryDelay)
    , m_maxRetryDelay(options.maxRetryDelay)
    , m_storeThread(std::make_shared<QThreadPool>())
{
    m_storeThread->setMaxThreadCount(1);
    const QUuid identity = loadIdentity();

    // Read here, before anything is served: the server is made with what it holds.
    std::vector<PairedDevice> devices;
    auto loaded = m_store->load<std::vector<PairedDevice>>(devicesAccount);
    if (loaded) {
        devices = loaded->value_or(std::vector<PairedDevice>{});
    } else if (isStoreError(loaded.error())) {
        // A store that fails for a moment at start-up must not lead to the next pairing saving a list
        // that holds only the new phone over the stored ones.
        m_storedDevicesUnread = true;
    }

    const QString name = options.computerName.value_or(computerName());
    m_server = std::make_unique<AgentServer>(identity, name.toStdString(), options.port, std::move(devices),
                                             options.handshakeTimeout);

    // The services, each serving its channels. A new service is one more entry here.
    m_services = std::move(options.services);
    for (const auto& service : m_services) {
        service->setLog([this](const QString& line) {
            if (QThread::currentThread() == thread())
                log(line);
            else
                QMetaObject::invokeMethod(this, [this, line] { log(line); }, Qt::QueuedConnection);
        });
        service->setHasConnectedPhones([this] { return !m_server->connected().empty(); });
        for (const Channel channel : service->channels()) {
            Service*& route = m_routes[rawValue(channel)];
            Q_ASSERT_X(!route, "AgentModel", "two services serve one channel");
            route = service.get();
        }
    }
    for (const auto& service : m_services)
        service->start();

    QPointer self(this);
    m_server->onDevicesChanged = [self](const std::vector<PairedDevice>& devices) {
        if (self)
            self->devicesChanged(devices);
    };
    m_server->log = [self](const QString& line) {
        if (self)
            self->log(line);
    };
    m_server->onFrame = [self](const std::shared_ptr<PeerLink>& link, const Frame& frame) {
        if (self)
            self->route(link, frame);
    };
    m_server->onPeerGone = [self](const std::shared_ptr<PeerLink>& link) {
        if (self)
            self->peerGone(link);
    };

    m_pairingTimeout.setSingleShot(true);
    connect(&m_pairingTimeout, &QTimer::timeout, this, &AgentModel::checkPairingExpiry);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] { listen(false); });

    log("Paired devices are kept in %1", storeDescription());
    if (m_storedDevicesUnread)
        log("Couldn't read paired devices: %1", describe(loaded.error()));

    QTimer::singleShot(0, this, [this] { start(); });
}

AgentModel::~AgentModel()
{
    // Services may outlive the model (their owners share them): none calls back into it afterwards.
    for (const auto& service : m_services) {
        service->setLog({});
        service->setHasConnectedPhones({});
    }
}

QUuid AgentModel::loadIdentity()
{
    QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
    // Only the canonical form counts; anything else is replaced.
    if (const auto stored = parseUuid(settings.value("agentID").toString().toStdString()))
        return *stored;

    const QUuid identity = QUuid::createUuid();
    Paths::makePrivateFolder(Paths::configFolder());
    settings.setValue("agentID", uuidString(identity));
    settings.sync();
    QFile::setPermissions(Paths::settingsFile(), QFile::ReadOwner | QFile::WriteOwner);
    return identity;
}

QString AgentModel::storeDescription() const { return QString::fromStdString(m_store->backendDescription()); }

std::vector<DeviceRow> AgentModel::deviceRows() const
{
    std::vector<DeviceRow> rows;
    for (const auto& device : m_server->devices()) {
        const bool connected = std::ranges::any_of(m_server->connected(), [&](const auto& peer) { return peer.id == device.id; });
        rows.push_back(DeviceRow{device.id, device.name, device.pairedAt, connected});
    }
    return rows;
}

bool AgentModel::isBusy() const
{
    return std::ranges::any_of(m_services, [](const auto& service) { return service->isBusy(); });
}

AgentStatus AgentModel::status() const
{
    AgentStatus status;
    status.agentID = m_server->agentID();
    status.agentName = m_server->agentName();
    status.listeningPort = m_server->listeningPort();
    if (const auto* failed = std::get_if<AgentServer::Status::failed>(&m_server->status().value))
        status.failure = failed->message;
    if (m_startError)
        status.startError = m_startError->toStdString();
    status.tailscaleAddress = tailscaleAddress();
    status.lanAddress = lanAddress();
    status.secretStore = storeDescription().toStdString();
    status.screenSharing = m_screenSharing.toStdString();
    status.pairingOpen = m_server->pairing().has_value();
    status.devices = deviceRows();
    return status;
}

std::chrono::nanoseconds AgentModel::bootTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

QCoro::Task<> AgentModel::start() { return listen(true); }

QCoro::Task<> AgentModel::listen(bool fresh)
{
    QPointer self(this);
    // A start of its own (the first, or one asked for) begins the backoff anew.
    if (fresh)
        m_retryAttempt = 0;
    m_retry.stop();
    const auto started = co_await m_server->start();
    if (!self)
        co_return;
    if (started) {
        m_retry.stop();
        m_retryAttempt = 0;
        m_loggedStartError.reset();
        setStartError(std::nullopt);
        co_return;
    }
    const Text::LogLine error("Couldn't listen on port %1: %2", m_port, started.error().message);
    setStartError(error.text());
    if (m_loggedStartError != error.text()) {
        m_loggedStartError = error.text();
        log(error);
    }
    // The port may be free in a moment (another program letting go of it, a network coming up).
    const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(m_maxRetryDelay, m_retryDelay * (1 << std::min(m_retryAttempt, 20)));
    ++m_retryAttempt;
    m_retry.start(delay);
}

QCoro::Task<std::expected<PairingLink, QString>> AgentModel::openPairing()
{
    QPointer self(this);
    const auto link = co_await m_server->openPairing(pairingHost());
    if (!self)
        co_return std::unexpected(QStringLiteral("The agent is gone"));
    if (!link) {
        const Text::LogLine reason("Couldn't open pairing: %1", link.error().message);
        log(reason);
        co_return std::unexpected(reason.text());
    }
    // Restarts the expiry of an earlier invitation.
    m_pairingDeadline = m_bootClock() + m_pairingLifetime;
    checkPairingExpiry();
    co_return *link;
}

void AgentModel::checkPairingExpiry()
{
    const auto left = m_pairingDeadline - m_bootClock();
    if (left <= std::chrono::nanoseconds::zero()) {
        m_pairingTimeout.stop();
        m_server->closePairing(AgentServer::PairingEnd::expired{});
        return;
    }
    m_pairingTimeout.start(std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                                    std::chrono::milliseconds(pairingExpiryCheck)));
}

void AgentModel::closePairing()
{
    m_pairingTimeout.stop();
    m_server->closePairing();
}

QCoro::Task<> AgentModel::removeDevice(PairedDevice device)
{
    QPointer self(this);
    const auto removed = co_await m_server->removeDevice(device.id);
    if (self && !removed)
        log("Couldn't restart after removing %1: %2", device.name, removed.error().message);
}

bool AgentModel::openAtLogin() const { return m_loginItem->isEnabled(); }

std::expected<void, QString> AgentModel::setOpenAtLogin(bool enabled)
{
    auto changed = m_loginItem->setEnabled(enabled);
    if (!changed)
        log("Open at Login: %1", changed.error());
    else
        emit openAtLoginChanged();
    return changed;
}

QString AgentModel::logEntry(const QString& line, const QDateTime& now, QDate startDay)
{
    const QString time = timeOfDay(now.time());
    if (now.date() == startDay)
        return time + "  " + line;
    return QLocale::system().toString(now.date(), QLocale::ShortFormat) + ' ' + time + "  " + line;
}

void AgentModel::log(const QString& line)
{
    m_systemLog->write(line);
    const QString entry = logEntry(line, QDateTime::currentDateTime(), m_startDay);
    m_recentLog.append(entry);
    if (m_recentLog.size() > recentLogLimit)
        m_recentLog.remove(0, m_recentLog.size() - recentLogLimit);
    emit logged(entry);
    emit recentLogChanged();
}

void AgentModel::route(const std::shared_ptr<PeerLink>& link, const Frame& frame)
{
    // Control frames never get here; those of a channel nobody serves are dropped.
    if (Service* service = m_routes[rawValue(frame.channel)])
        service->receive(link, frame);
}

void AgentModel::peerGone(const std::shared_ptr<PeerLink>& link)
{
    for (const auto& service : m_services)
        service->peerGone(link);
}

QCoro::Task<> AgentModel::stop()
{
    QPointer self(this);
    m_stopping = true;
    m_retry.stop();
    closePairing();
    for (const auto& service : m_services)
        service->stop();
    co_await m_server->stop();
    for (const auto& service : m_services)
        co_await service->whenStopped();
    // A phone paired or forgotten just before is in the store before the agent ends.
    while (self && m_devicesSaved.isRunning())
        co_await m_devicesSaved;
}

void AgentModel::devicesChanged(std::vector<PairedDevice> devices)
{
    m_unsavedDevices = std::move(devices);
    if (!m_devicesSaved.isRunning())
        saveDevices();
}

QCoro::Task<> AgentModel::saveDevices()
{
    QPointer self(this);
    // Both stay with this save when the model goes first.
    const std::shared_ptr<KeychainStore> store = m_store;
    const std::shared_ptr<QThreadPool> storeThread = m_storeThread;
    QPromise<void> saved;
    m_devicesSaved = saved.future();
    saved.start();
    while (self && m_unsavedDevices) {
        std::vector<PairedDevice> devices = std::move(*m_unsavedDevices);
        m_unsavedDevices.reset();
        if (m_storedDevicesUnread) {
            // Read again before writing over what may be there.
            auto stored = co_await readDevices(*storeThread, store);
            if (!self)
                break;
            if (!stored && isStoreError(stored.error())) {
                log("Couldn't save paired devices: %1", describe(stored.error()));
                continue;
            }
            m_storedDevicesUnread = false;
            if (stored && *stored) {
                // Keep the devices stored earlier alongside the ones paired since, and let them in
                // (not while stopping: that would rebuild the listener). The server's list holds
                // every change up to now, lists still waiting included.
                std::vector<PairedDevice> earlier;
                for (auto& device : **stored) {
                    const bool known = std::ranges::any_of(m_server->devices(), [&](const PairedDevice& d) { return d.id == device.id; });
                    if (!known)
                        earlier.push_back(std::move(device));
                }
                devices = m_server->devices();
                devices.insert(devices.begin(), earlier.begin(), earlier.end());
                m_unsavedDevices.reset();
                if (!earlier.empty() && !m_stopping)
                    m_server->restoreDevices(earlier);
            }
        }
        const auto written = co_await writeDevices(*storeThread, store, devices);
        if (self && !written)
            log("Couldn't save paired devices: %1", describe(written.error()));
    }
    saved.finish();
}

void AgentModel::setStartError(std::optional<QString> error)
{
    if (m_startError == error)
        return;
    m_startError = std::move(error);
    emit startErrorChanged();
}

} // namespace MacKivo
