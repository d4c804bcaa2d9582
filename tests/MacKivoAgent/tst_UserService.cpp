// The agent as a user service on a desktop: the service manager starts it at login, before the
// desktop session, which then fills the manager's environment with its display. The real agent
// process, a stand-in for the user manager on a private session bus (tests/with-dbus.sh), and a
// private X server that appears after the agent has started.
#include "support/PrivateX11.h"

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int patience = 30000;

// What the user manager says of the environment it gives its services.
class StandInManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
    Q_PROPERTY(QStringList Environment READ environment)
public:
    QStringList environment() const { return variables; }
    QStringList variables{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
};

} // namespace

class tst_UserService : public QObject {
    Q_OBJECT

private slots:
    // Started without a display, the agent takes up the desktop once the manager has its display:
    // the same process starts again on it, without the service manager restarting anything.
    void takesUpTheDesktopThatAppears()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        StandInManager manager;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject("/org/freedesktop/systemd1", &manager, QDBusConnection::ExportAllProperties));
        QVERIFY(bus.registerService("org.freedesktop.systemd1"));

        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        // As systemd starts a service.
        environment.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "NOTIFY_SOCKET"})
            environment.remove(name);
        const auto status = [&] {
            QProcess command;
            command.setProcessEnvironment(environment);
            command.start(NIMBREL_AGENT_PATH, {"status"});
            // The event loop runs meanwhile: the stand-in answers the agent's questions.
            (void)QTest::qWaitFor([&] { return command.state() == QProcess::NotRunning; }, patience);
            return QString::fromUtf8(command.readAllStandardOutput());
        };

        QProcess agent;
        agent.setProcessEnvironment(environment);
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(NIMBREL_AGENT_PATH, {"--port", "0"});
        QVERIFY(agent.waitForStarted(patience));
        QVERIFY(QTest::qWaitFor([&] { return status().contains("Screen sharing: none\n"); }, patience));

        // The desktop session starts and tells the manager its display.
        X11Test::PrivateX11 x;
        QVERIFY(x.ready());
        manager.variables << "DISPLAY=" + qEnvironmentVariable("DISPLAY") << "XDG_SESSION_TYPE=x11";
        QVERIFY(QTest::qWaitFor([&] { return status().contains("Screen sharing: X11\n"); }, patience));
        QCOMPARE(agent.state(), QProcess::Running);

        agent.terminate();
        QVERIFY(agent.waitForFinished(patience));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_UserService)
#include "tst_UserService.moc"
