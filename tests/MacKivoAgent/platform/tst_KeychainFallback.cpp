// Choosing the file store when no Secret Service answers. Each case wants its own process (the
// session bus connection is made once per process): ctest runs them one at a time by name.
#include "KivoWire/pairing/KeychainStore.h"
#include "KivoWire/pairing/PairedDevice.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/SecretStore.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using Devices = std::vector<PairedDevice>;

namespace {

// Takes every call to the Secret Service and never answers, like a service stuck on a prompt.
class SilentService : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

const Devices devices{PairedDevice{QUuid::createUuid(), "phone", QByteArray(32, '\x5a'), Date{1.5}}};

void checkFilesWork(const KeychainStore& store, const QString& folder)
{
    QVERIFY(store.save(devices, "devices"));
    QCOMPARE(store.load<Devices>("devices").value(), std::optional(devices));
    QVERIFY(QFile::exists(folder + "/nimbrel-agent/devices"));
}

} // namespace

class tst_KeychainFallback : public QObject {
    Q_OBJECT

private slots:
    void noBus()
    {
        const QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkdir("run"));
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("share")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath("run")));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");

        // A deadline far beyond the test's patience: the missing bus must be noticed, not waited out.
        const KeychainStore store("nimbrel-agent", SecretStore::open("nimbrel-agent", std::chrono::minutes(10)));
        const QString description = QString::fromStdString(store.backendDescription());
        const QString folder = home.filePath("share/MacKivo/secrets");
        QVERIFY2(description.startsWith("owner-only files in " + folder + " (no Secret Service: Secret store error "),
                 qPrintable(description));
        QVERIFY2(!description.contains("did not answer"), qPrintable(description));
        checkFilesWork(store, folder);
    }

    void silentService()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("needs a private session bus (tests/with-dbus.sh --no-keyring)");
        SilentService silent;
        QVERIFY(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
        QVERIFY(bus.registerService("org.freedesktop.secrets"));

        const KeychainStore store("nimbrel-agent", SecretStore::open("nimbrel-agent", std::chrono::milliseconds(300)));
        const QString description = QString::fromStdString(store.backendDescription());
        const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + "/MacKivo/secrets";
        QVERIFY2(description.startsWith("owner-only files in " + folder), qPrintable(description));
        QVERIFY2(description.contains("Secret store error 24: The Secret Service did not answer within 300 ms"),
                 qPrintable(description));
        checkFilesWork(store, folder);
    }
};

QTEST_GUILESS_MAIN(tst_KeychainFallback)
#include "tst_KeychainFallback.moc"
