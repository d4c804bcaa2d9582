#include "PhoneConfig.h"

#include "KivoWire/transport/SecureTransport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace KivoPhone;
using KivoWire::PairedAgent;

namespace {

int modeOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

void writeRaw(const QString& path, const QByteArray& bytes, int mode)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

} // namespace

class tst_PhoneConfig : public QObject {
    Q_OBJECT

private slots:
    void folderFollowsTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QString>("expected"); // relative to the temporary home, or absolute
        QTest::newRow("unset") << QByteArray() << "HOME/.config/nimbrel-phone";
        QTest::newRow("empty") << QByteArray("") << "HOME/.config/nimbrel-phone";
        QTest::newRow("relative is ignored") << QByteArray("conf") << "HOME/.config/nimbrel-phone";
        QTest::newRow("absolute") << QByteArray("/srv/cfg") << "/srv/cfg/nimbrel-phone";
    }
    void folderFollowsTheEnvironment()
    {
        QFETCH(QByteArray, xdg);
        QFETCH(QString, expected);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME"), oldXdg = qgetenv("XDG_CONFIG_HOME");
        const bool hadXdg = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        if (xdg.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdg);
        const QString folder = PhoneConfig::defaultFolder();
        qputenv("HOME", oldHome);
        if (hadXdg)
            qputenv("XDG_CONFIG_HOME", oldXdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(folder, expected.replace("HOME", home.path()));
    }

    // The identity is made once, kept, renamed on request; files and folder are the owner's alone.
    void identityIsKept()
    {
        QTemporaryDir home;
        // A folder someone made too open is tightened.
        QVERIFY(QDir().mkpath(home.path() + "/cfg/nimbrel-phone"));
        QVERIFY(::chmod(QFile::encodeName(home.path() + "/cfg/nimbrel-phone").constData(), 0755) == 0);
        PhoneConfig config(home.path() + "/cfg/nimbrel-phone");
        QCOMPARE(config.identity().value(), std::optional<PhoneIdentity>());

        const auto made = config.ensureIdentity(std::nullopt);
        QVERIFY(made);
        QVERIFY(!made->deviceID.isNull());
        QCOMPARE(made->deviceName, PhoneConfig::defaultDeviceName());
        QCOMPARE(modeOf(config.folder()), 0700);
        QCOMPARE(modeOf(config.folder() + "/identity.json"), 0600);

        QCOMPARE(config.ensureIdentity(std::nullopt).value(), made.value());
        const auto renamed = config.ensureIdentity(std::string("Pocket"));
        QVERIFY(renamed);
        QCOMPARE(renamed->deviceID, made->deviceID);
        QCOMPARE(PhoneConfig(config.folder()).identity().value(), std::optional(*renamed));
    }

    void agentRoundTripAndForget()
    {
        QTemporaryDir home;
        // A fresh home: every missing folder is made.
        PhoneConfig config(home.path() + "/a/b/nimbrel-phone");
        QCOMPARE(config.agent().value(), std::optional<PairedAgent>());
        const PairedAgent agent{QUuid::createUuid(), "Desk", "100.100.1.2", 47811, KivoWire::SecureTransport::makeKey()};
        QVERIFY(config.saveAgent(agent));
        QCOMPARE(config.agent().value(), std::optional(agent));
        QCOMPARE(modeOf(config.folder() + "/agent.json"), 0600);
        QCOMPARE(modeOf(config.folder()), 0700);
        QCOMPARE(QDir(config.folder()).entryList(QDir::Files), QStringList{"agent.json"});

        // A file left readable by others is replaced by an owner-only one.
        writeRaw(config.folder() + "/agent.json", "{}", 0644);
        PairedAgent second = agent;
        second.name = "Laptop";
        QVERIFY(config.saveAgent(second));
        QCOMPARE(modeOf(config.folder() + "/agent.json"), 0600);
        QCOMPARE(config.agent().value(), std::optional(second));

        QVERIFY(config.forgetAgent());
        QCOMPARE(config.agent().value(), std::optional<PairedAgent>());
        QVERIFY(config.forgetAgent());
    }

    // A damaged file is an error that does not quote the file (it may hold a key).
    void damagedAgentFile()
    {
        QTemporaryDir home;
        PhoneConfig config(home.path() + "/nimbrel-phone");
        QVERIFY(config.ensureIdentity(std::nullopt));
        writeRaw(config.folder() + "/agent.json", R"({"id":"not-a-uuid","key":"c2VjcmV0LWtleQ=="})", 0600);
        const auto agent = config.agent();
        QVERIFY(!agent);
        QVERIFY(agent.error().description().find("damaged") != std::string::npos);
        QVERIFY(agent.error().description().find("c2VjcmV0") == std::string::npos);
    }

    // A folder that cannot be made is an error, not a crash or a silent loss.
    void unwritableFolder()
    {
        QTemporaryDir home;
        writeRaw(home.path() + "/file", "x", 0600);
        PhoneConfig config(home.path() + "/file/nimbrel-phone");
        const auto saved = config.saveAgent(PairedAgent{QUuid::createUuid(), "X", "h", 1, "k"});
        QVERIFY(!saved);
        QVERIFY(!saved.error().description().empty());
    }
};

QTEST_GUILESS_MAIN(tst_PhoneConfig)
#include "tst_PhoneConfig.moc"
