// The agent model with a real server on loopback, a settings file in a temporary home and a secret
// store whose failures and delays the test controls.
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/platform/Paths.h"

#include "support/ServiceHarness.h"
#include "support/WireTestSupport.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "support/Printing.h"
#include "support/TestHome.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QSettings>
#include <QLocale>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <thread>

using namespace KivoWire;
using namespace MacKivo;
using namespace std::chrono_literals;

namespace {

using ServiceTest::MemoryBackend;
using ServiceTest::RecordingLog;

std::vector<PairedDevice> decodedDevices(const QByteArray& data)
{
    return decodeJSON<std::vector<PairedDevice>>(data).value_or(std::vector<PairedDevice>{});
}

std::vector<PairedDevice> storedDevices(const MemoryBackend& backend)
{
    const auto stored = backend.item("devices");
    return stored ? decodedDevices(*stored) : std::vector<PairedDevice>{};
}

QString names(const std::vector<PairedDevice>& devices)
{
    QStringList names;
    for (const auto& device : devices)
        names << QString::fromStdString(device.name);
    return names.join(", ");
}

// The names of the devices in each list written, in the order written.
QStringList writtenNames(const MemoryBackend& backend)
{
    QStringList lists;
    for (const auto& data : backend.written())
        lists << names(decodedDevices(data));
    return lists;
}

PairedDevice device(const char* name) { return PairedDevice{QUuid::createUuid(), name, SecureTransport::makeKey(), Date::now()}; }

// A service that records what the model hands it, in one list for every call.
class RecordingService : public Service {
public:
    explicit RecordingService(std::vector<Channel> served, QStringList& calls, QString name)
        : m_served(std::move(served)), m_calls(calls), m_name(std::move(name))
    {
    }
    std::vector<Channel> channels() const override { return m_served; }
    void receive(const std::shared_ptr<PeerLink>& link, const Frame& frame) override
    {
        lastLink = link;
        m_calls << QStringLiteral("%1 %2 %3").arg(m_name, QString::fromLatin1(name(frame.channel)), QString::fromUtf8(frame.payload));
    }
    void peerGone(const std::shared_ptr<PeerLink>& link) override
    {
        m_calls << QStringLiteral("%1 gone%2").arg(m_name, link == lastLink ? "" : " (another link)");
    }
    void stop() override { m_calls << m_name + " stop"; }

    std::shared_ptr<PeerLink> lastLink;

private:
    std::vector<Channel> m_served;
    QStringList& m_calls;
    QString m_name;
};

} // namespace

class tst_AgentModel : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::shared_ptr<MemoryBackend> backend;
    std::shared_ptr<RecordingLog> systemLog;

    // A model's options with the test's store, log and name.
    AgentModel::Options testOptions(std::uint16_t port = 0)
    {
        AgentModel::Options options;
        options.port = port;
        options.store = std::make_shared<KeychainStore>(AgentModel::bundleIdentifier, backend);
        options.systemLog = systemLog;
        options.computerName = QStringLiteral("Test computer");
        return options;
    }

    std::unique_ptr<AgentModel> makeModel(std::uint16_t port = 0, std::chrono::milliseconds pairingLifetime = 300s)
    {
        auto options = testOptions(port);
        options.pairingLifetime = pairingLifetime;
        return std::make_unique<AgentModel>(std::move(options));
    }

    static QString storedIdentity() { return QSettings(Paths::settingsFile(), QSettings::IniFormat).value("agentID").toString(); }

    // Pairs a phone through the model's open invitation and returns its device id.
    QUuid pairPhone(AgentModel& model, const char* name)
    {
        const auto link = QCoro::waitFor(model.openPairing());
        if (!link)
            return {};
        const QUuid id = QUuid::createUuid();
        auto phone = WireTest::connectClient(link->port, link->preSharedKey());
        if (!QTest::qWaitFor([&] { return phone.recorder->isReady(); }))
            return {};
        phone.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, id, name, Hello::Role::phone}}});
        phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, name}}});
        if (!QTest::qWaitFor([&] { return phone.recorder->isClosed(); }))
            return {};
        return id;
    }

    // Holds the store's writes and forgets `device`: true once that save waits in the store.
    [[nodiscard]] bool holdTheSaveOfForgetting(AgentModel& model, const PairedDevice& device)
    {
        backend->hold();
        QCoro::waitFor(model.removeDevice(device));
        return QTest::qWaitFor([&] { return backend->waiting() == 1; });
    }

private slots:
    void init()
    {
        home = std::make_unique<TestHome>();
        backend = std::make_shared<MemoryBackend>();
        systemLog = std::make_shared<RecordingLog>();
    }
    // A test that ends early lets a held save go.
    void cleanup() { backend->release(); }

    void identityIsCreatedOnceAndReplacedWhenUnreadable()
    {
        QString first;
        {
            auto model = makeModel();
            first = storedIdentity();
            QCOMPARE(first.size(), 36);
            QCOMPARE(first, first.toUpper());
            QCOMPARE(model->server().agentID(), QUuid(first));
        }
        QCOMPARE(QFileInfo(Paths::settingsFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        {
            auto model = makeModel();
            QCOMPARE(storedIdentity(), first);
        }
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("agentID", "not a uuid");
        {
            auto model = makeModel();
            QVERIFY(storedIdentity() != first);
            QVERIFY(!QUuid(storedIdentity()).isNull());
            QCOMPARE(model->server().agentID(), QUuid(storedIdentity()));
        }
    }

    void recentLogKeepsTheNewest100()
    {
        auto model = makeModel();
        QSignalSpy logged(model.get(), &AgentModel::logged);
        QCOMPARE(model->recentLog().size(), 1); // which store holds the devices
        for (int i = 1; i <= 101; ++i)
            model->log(QStringLiteral("line %1").arg(i));
        QCOMPARE(model->recentLog().size(), 100);
        QVERIFY(model->recentLog().last().endsWith("  line 101"));
        QVERIFY(model->recentLog().first().endsWith("  line 2"));
        QCOMPARE(logged.size(), 101);
        QVERIFY(systemLog->lines.contains("line 1")); // the system log keeps everything

        // The day the agent started, a line has its time; on a later day the date as well.
        const QDateTime now = QDateTime::currentDateTime();
        const QString today = AgentModel::logEntry("up", now, now.date());
        QVERIFY2(!today.contains(QLocale::system().toString(now.date(), QLocale::ShortFormat)), qPrintable(today));
        const QString later = AgentModel::logEntry("up", now, now.date().addDays(-1));
        QCOMPARE(later, QLocale::system().toString(now.date(), QLocale::ShortFormat) + ' ' + today);
    }

    void startErrorTellsWhyListeningFailed()
    {
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        auto model = makeModel(blocker.serverPort());
        QTRY_VERIFY(model->startError().has_value());
        QVERIFY2(model->startError()->startsWith(QStringLiteral("Couldn't listen on port %1: ").arg(blocker.serverPort())),
                 qPrintable(*model->startError()));
        QVERIFY(model->recentLog().last().endsWith(*model->startError()));

        // A retry once the port is free clears it.
        const std::uint16_t port = blocker.serverPort();
        blocker.close();
        QCoro::waitFor(model->start());
        QVERIFY2(!model->startError(), qPrintable(model->startError().value_or("")));
        QCOMPARE(model->server().listeningPort(), std::optional<std::uint16_t>(port));
    }

    void devicesAreSavedOnEveryChange()
    {
        const auto kept = device("Kept");
        const auto removed = device("Removed");
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{kept, removed});
        auto model = makeModel();
        QCOMPARE(model->server().devices().size(), 2u);
        QTRY_VERIFY(model->server().listeningPort());

        const QUuid paired = pairPhone(*model, "New phone");
        QVERIFY(!paired.isNull());
        QTRY_COMPARE(storedDevices(*backend).size(), 3u);
        QCOMPARE(storedDevices(*backend)[2].id, paired);

        QCoro::waitFor(model->removeDevice(removed));
        QTRY_COMPARE(storedDevices(*backend).size(), 2u);
        const auto stored = storedDevices(*backend);
        QCOMPARE(stored[0].id, kept.id);
        QCOMPARE(stored[1].id, paired);
    }

    // A store that fails at start-up must not have the next pairing overwrite the stored devices.
    void storedDevicesSurviveAStoreThatFailedAtStartUp()
    {
        const auto earlier = device("Earlier phone");
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{earlier});
        backend->failing = true;
        auto model = makeModel();
        QVERIFY(model->server().devices().empty());
        QTRY_VERIFY(model->server().listeningPort());

        const QUuid first = pairPhone(*model, "First");
        QVERIFY(!first.isNull());
        QTRY_VERIFY(model->recentLog().filter("Couldn't save paired devices: Secret store error 2").size() == 1);
        QVERIFY(backend->written().empty());

        // The store answers again: the next change keeps what it held and adds what is new.
        backend->failing = false;
        const QUuid second = pairPhone(*model, "Second");
        QVERIFY(!second.isNull());
        QTRY_COMPARE(storedDevices(*backend).size(), 3u);
        const auto stored = storedDevices(*backend);
        QCOMPARE(stored[0].id, earlier.id);
        QCOMPARE(stored[1].id, first);
        QCOMPARE(stored[2].id, second);
        // and the earlier phone's key works again.
        QCOMPARE(model->server().devices().size(), 3u);
        // The listener is rebuilt (twice: for the restored keys, then for the pairing), so a phone
        // may have to try again, as real ones do.
        const PreSharedKey earlierKey{uuidText(earlier.id), earlier.key};
        bool admitted = false;
        for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
            auto phone = WireTest::connectClient(*model->server().listeningPort(), earlierKey);
            QTRY_VERIFY(phone.recorder->isReady() || phone.recorder->isClosed());
            admitted = phone.recorder->isReady();
        }
        QVERIFY(admitted);
    }

    void undecodableStoredDevicesStartEmptyAndAreReplaced()
    {
        backend->items["devices"] = "not json";
        auto model = makeModel();
        QVERIFY(model->server().devices().empty());
        QTRY_VERIFY(model->server().listeningPort());
        QVERIFY(!pairPhone(*model, "Phone").isNull());
        QTRY_COMPARE(storedDevices(*backend).size(), 1u);
    }

    // A keyring that does not answer holds up the saves, never the phones: while a save waits, the
    // listener is rebuilt and a paired phone is served. Saves run one at a time, in the order of the
    // changes; the changes made meanwhile are saved together, as the newest list.
    void savesWaitOffTheMainThreadAndLandInOrder()
    {
        const auto phone = device("Phone");
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{phone, device("A"), device("B"), device("C")});
        auto model = makeModel();
        QTRY_VERIFY(model->server().listeningPort());
        const auto devices = model->server().devices();

        QVERIFY(holdTheSaveOfForgetting(*model, devices[1]));

        auto wire = WireTest::connectClient(*model->server().listeningPort(), PreSharedKey{uuidText(phone.id), phone.key});
        QTRY_VERIFY(wire.recorder->isReady());
        wire.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, phone.id, "Phone", Hello::Role::phone}}});
        QTRY_COMPARE(model->server().connected().size(), 1u);

        QCoro::waitFor(model->removeDevice(devices[2]));
        QCoro::waitFor(model->removeDevice(devices[3]));
        QCOMPARE(backend->waiting(), 1);
        QVERIFY(backend->written().empty());

        backend->release();
        QTRY_COMPARE(names(storedDevices(*backend)), "Phone");
        QCOMPARE(writtenNames(*backend), QStringList({"Phone, B, C", "Phone"}));
    }

    // stop() ends once the save under way and the change waiting behind it are in the store.
    void stopWaitsForTheDevicesToBeSaved()
    {
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{device("Kept"), device("A"), device("B")});
        auto model = makeModel();
        QTRY_VERIFY(model->server().listeningPort());
        const auto devices = model->server().devices();

        QVERIFY(holdTheSaveOfForgetting(*model, devices[1]));
        QCoro::waitFor(model->removeDevice(devices[2]));

        auto stopping = model->stop();
        QTRY_VERIFY(std::holds_alternative<AgentServer::Status::stopped>(model->server().status().value));
        QCoreApplication::sendPostedEvents(); // the server's stop hands back to the model's
        QVERIFY(!stopping.isReady());

        backend->release();
        QCoro::waitFor(stopping);
        QCOMPARE(names(storedDevices(*backend)), "Kept");
    }

    // A model that goes while a save waits lets the save finish; then nothing holds the store.
    void aModelGoneDuringASaveLetsItFinish()
    {
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{device("Kept"), device("Gone")});
        auto model = makeModel();
        QTRY_VERIFY(model->server().listeningPort());
        QVERIFY(holdTheSaveOfForgetting(*model, model->server().devices()[1]));

        model.reset();
        backend->release();
        QTRY_COMPARE(backend.use_count(), 1L);
        QCOMPARE(names(storedDevices(*backend)), "Kept");
    }

    void aFailedSaveIsLogged_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QString>("line");
        QTest::newRow("locked") << true << "Couldn't save paired devices: Secret store error 2: The keyring is locked";
        QTest::newRow("no answer") << false << "Couldn't save paired devices: Secret store error 24: The keyring did not answer within 100 ms";
    }
    // A save that fails is logged; the next change is saved once the store answers again.
    void aFailedSaveIsLogged()
    {
        QFETCH(bool, answers);
        QFETCH(QString, line);
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{device("Kept"), device("A"), device("B")});
        auto model = makeModel();
        QTRY_VERIFY(model->server().listeningPort());
        const auto devices = model->server().devices();

        backend->holdLimit = 100ms;
        if (answers)
            backend->failing = true;
        else
            backend->hold();
        QCoro::waitFor(model->removeDevice(devices[1]));
        QTRY_COMPARE(model->recentLog().filter(line).size(), 1);
        QVERIFY(backend->written().empty());

        backend->failing = false;
        backend->release();
        QCoro::waitFor(model->removeDevice(devices[2]));
        QTRY_COMPARE(names(storedDevices(*backend)), "Kept");
    }

    // The store failed at start-up and is slow once back: the phones paired while it reads the
    // stored list again are saved with that list, and no list written ever lacks it.
    void pairingsDuringTheReadBackKeepTheStoredDevices()
    {
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{device("Earlier")});
        backend->failing = true;
        auto model = makeModel();
        QVERIFY(model->server().devices().empty());
        QTRY_VERIFY(model->server().listeningPort());

        backend->failing = false;
        backend->hold();
        QVERIFY(!pairPhone(*model, "First").isNull());
        QTRY_COMPARE(backend->waiting(), 1);
        QVERIFY(!pairPhone(*model, "Second").isNull());

        backend->release();
        QTRY_COMPARE(names(storedDevices(*backend)), "Earlier, First, Second");
        for (const QString& list : writtenNames(*backend))
            QVERIFY2(list.startsWith("Earlier, "), qPrintable(list));
        QCOMPARE(names(model->server().devices()), "Earlier, First, Second");
    }

    void aSecondInvitationReplacesTheFirstAndExpiresAfterItsOwnLifetime()
    {
        auto model = makeModel(0, 1500ms);
        QTRY_VERIFY(model->server().listeningPort());
        const auto first = QCoro::waitFor(model->openPairing());
        QVERIFY(first);
        QTest::qWait(800);
        const auto second = QCoro::waitFor(model->openPairing());
        QVERIFY(second);
        QVERIFY(first->secret != second->secret);
        QVERIFY(model->server().pairing() == *second);

        QElapsedTimer sinceSecond;
        sinceSecond.start();
        QTRY_VERIFY_WITH_TIMEOUT(!model->server().pairing(), 5000);
        // Had the first invitation's expiry survived, it would have closed this one about 700 ms in.
        QVERIFY2(sinceSecond.elapsed() >= 1400, qPrintable(QString::number(sinceSecond.elapsed())));

        // The old code no longer connects.
        auto late = WireTest::connectClient(second->port, second->preSharedKey());
        QTRY_VERIFY(late.recorder->isClosed());
        QVERIFY(!late.recorder->isReady());
    }

    // Frames go to the service that serves their channel, undecoded; a phone's end and the agent's
    // stop reach every service in order; a service may log from any thread.
    void servicesGetTheirChannels()
    {
        QStringList calls;
        auto first = std::make_shared<RecordingService>(std::vector{Channel::terminal, Channel::pty}, calls, "terminals");
        auto second = std::make_shared<RecordingService>(std::vector{Channel::screen, Channel::input}, calls, "screen");
        const auto phone = device("Phone");
        backend->items["devices"] = *encodeJSON(std::vector<PairedDevice>{phone});
        auto options = testOptions();
        options.services = {first, second};
        AgentModel model(std::move(options));
        QTRY_VERIFY(model.server().listeningPort());

        auto wire = WireTest::connectClient(*model.server().listeningPort(), PreSharedKey{uuidText(phone.id), phone.key});
        QTRY_VERIFY(wire.recorder->isReady());
        wire.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, phone.id, "Phone", Hello::Role::phone}}});
        QTRY_COMPARE(model.server().connected().size(), 1u);
        for (const auto& [channel, payload] : std::vector<std::pair<Channel, QByteArray>>{
                 {Channel::pty, "\x01raw"}, {Channel::jobs, "{}"}, {Channel::input, "not json"}, {Channel::terminal, "{}"}})
            wire.connection->send(Frame{channel, payload});
        QTRY_COMPARE(calls.size(), 3);
        QCOMPARE(calls, QStringList({"terminals pty \x01raw", "screen input not json", "terminals terminal {}"}));

        std::thread([&] { second->log("from a capture thread"); }).join();
        QTRY_VERIFY(systemLog->lines.contains("from a capture thread"));

        wire.connection->close();
        QTRY_COMPARE(calls.size(), 5);
        QCOMPARE(calls.mid(3), QStringList({"terminals gone", "screen gone"}));
        QCoro::waitFor(model.stop());
        QCOMPARE(calls.mid(5), QStringList({"terminals stop", "screen stop"}));
        QVERIFY(std::holds_alternative<AgentServer::Status::stopped>(model.server().status().value));
    }

    void openAtLoginIsAnAutostartEntry()
    {
        auto model = makeModel();
        QVERIFY(!model->openAtLogin());
        model->setOpenAtLogin(true);
        QVERIFY(model->openAtLogin());
        QFile entry(Paths::autostartFile());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        entry.close();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nExec=\""));
        QVERIFY(text.contains("\nIcon=nimbrel-agent\n")); // the installed entry, started by this program

        // The desktop's own switch turns it off without removing the entry.
        for (const QByteArray& off : {QByteArray("Hidden=true\n"), QByteArray("X-GNOME-Autostart-enabled=false\n")}) {
            QByteArray edited = text;
            edited.replace("X-GNOME-Autostart-enabled=true\n", "");
            QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
            entry.write(edited + off);
            entry.close();
            QVERIFY2(!model->openAtLogin(), off.constData());
        }
        QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write(text + "[Desktop Action Other]\nHidden=true\n"); // another group's keys do not count
        entry.close();
        QVERIFY(model->openAtLogin());

        model->setOpenAtLogin(false);
        QVERIFY(!model->openAtLogin());
    }

    // A port that is busy at start is tried again by itself, with a growing delay, and each distinct
    // error is logged once; once the port is free the agent listens and the error is gone.
    void busyPortIsRetried()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        auto options = testOptions(holder.serverPort());
        options.retryDelay = 100ms;
        options.maxRetryDelay = 400ms;
        AgentModel model(std::move(options));
        QTRY_VERIFY(model.startError());
        QTest::qWait(1200); // 100 + 200 + 400 + 400 ms: four more attempts
        QCOMPARE(systemLog->lines.filter("Couldn't listen on port").size(), 1);
        QVERIFY(model.startError()->startsWith(QStringLiteral("Couldn't listen on port %1: ").arg(holder.serverPort())));

        const auto port = holder.serverPort();
        holder.close();
        QTRY_COMPARE_WITH_TIMEOUT(model.server().listeningPort(), std::optional<std::uint16_t>(port), 5000);
        QVERIFY(!model.startError());
    }

    // The invitation's five minutes count on a clock that goes on while the computer sleeps: after a
    // sleep longer than the lifetime it is gone as soon as the agent runs again.
    void invitationExpiresAcrossSleep()
    {
        auto boot = std::make_shared<std::chrono::nanoseconds>(std::chrono::hours(1));
        auto options = testOptions();
        options.bootClock = [boot] { return *boot; };
        AgentModel model(std::move(options));
        QSignalSpy ends(&model.server(), &AgentServer::pairingEnded);
        const auto link = QCoro::waitFor(model.openPairing());
        QVERIFY(link);
        QTest::qWait(1500);
        QVERIFY(model.server().pairing());

        *boot += std::chrono::seconds(301); // asleep: the boot clock moved on, the timers did not
        QTRY_VERIFY_WITH_TIMEOUT(!model.server().pairing(), 3000);
        QCOMPARE(ends.size(), 1);
        QCOMPARE(ends[0][0].value<AgentServer::PairingEnd>(), (AgentServer::PairingEnd{*link, AgentServer::PairingEnd::expired{}}));
    }
};

QTEST_GUILESS_MAIN(tst_AgentModel)
#include "tst_AgentModel.moc"
