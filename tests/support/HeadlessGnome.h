#pragma once
// A headless GNOME desktop for the Wayland tests, on the session bus the test runs on (with-dbus.sh):
// PipeWire with WirePlumber, and Mutter with one virtual monitor, no X11, in a runtime folder of
// their own. While the object lives, this process's environment points at it (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, no DISPLAY); Wayland clients started with
// clientEnvironment() show their windows on it.
//
// It can start before the application object (which a QGuiApplication on Wayland needs): then call
// waitForServices() once the application exists. With `x11`, Mutter also runs its X server
// (Xwayland) for X11 programs; DISPLAY and XAUTHORITY then point at it.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/prctl.h>

class HeadlessGnome {
public:
    explicit HeadlessGnome(bool x11 = false, const QString& monitor = QStringLiteral("1920x1080"))
    {
        if (!m_runtime.isValid())
            return;
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        m_environment.remove("DISPLAY");
        m_environment.remove("WAYLAND_DISPLAY");
        // GNOME's settings in memory: nothing reaches the user's own.
        m_environment.insert("GSETTINGS_BACKEND", "memory");
        m_environment.insert("NO_AT_BRIDGE", "1");

        if (!start("pipewire", {}) || !waitFor([&] { return QFile::exists(m_runtime.filePath("pipewire-0")); }))
            return;
        if (!start("wireplumber", {}))
            return;
        QStringList arguments{"--headless", "--virtual-monitor", monitor, "--wayland"};
        if (!x11)
            arguments << "--no-x11";
        if (!start("mutter", arguments))
            return;
        if (!waitFor([&] { return QFile::exists(m_runtime.filePath("wayland-0")); }))
            return;
        m_environment.insert("WAYLAND_DISPLAY", "wayland-0");
        if (x11) {
            // "Using public X11 display :N, ...", and the authority file beside the sockets.
            QByteArray said;
            const auto display = [&]() -> QString {
                // (Read blocking: there may be no application's event loop yet.)
                m_processes.back()->waitForReadyRead(50);
                said += m_processes.back()->readAll();
                const qsizetype at = said.indexOf("Using public X11 display :");
                if (at < 0 || !said.mid(at).contains(','))
                    return {};
                return QString::fromLatin1(said.mid(at + 25).split(',').front());
            };
            const auto authority = [&] {
                const QStringList files = QDir(m_runtime.path()).entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
                return files.isEmpty() ? QString() : m_runtime.filePath(files.front());
            };
            if (!waitFor([&] { return !display().isEmpty() && !authority().isEmpty(); }))
                return;
            m_environment.insert("DISPLAY", display());
            m_environment.insert("XAUTHORITY", authority());
        }

        m_previous = {{"XDG_RUNTIME_DIR", qgetenv("XDG_RUNTIME_DIR")}, {"DISPLAY", qgetenv("DISPLAY")},
                      {"XAUTHORITY", qgetenv("XAUTHORITY")}, {"WAYLAND_DISPLAY", qgetenv("WAYLAND_DISPLAY")},
                      {"XDG_SESSION_TYPE", qgetenv("XDG_SESSION_TYPE")}};
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        qputenv("XDG_SESSION_TYPE", "wayland");
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (m_environment.contains(name))
                qputenv(name, m_environment.value(name).toUtf8());
            else
                qunsetenv(name);
        }
        m_ready = true;
    }

    ~HeadlessGnome()
    {
        // Mutter first, PipeWire last.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
            (*it)->waitForFinished(2000);
        }
        for (const auto& [name, value] : m_previous) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    HeadlessGnome(const HeadlessGnome&) = delete;
    HeadlessGnome& operator=(const HeadlessGnome&) = delete;

    bool ready() const { return m_ready; }
    // Whether Mutter's services came on the session bus (within 15 s).
    bool waitForServices()
    {
        return m_ready && waitFor([] {
            const auto* bus = QDBusConnection::sessionBus().interface();
            return bus->isServiceRegistered("org.gnome.Mutter.ScreenCast").value()
                && bus->isServiceRegistered("org.gnome.Mutter.RemoteDesktop").value()
                && bus->isServiceRegistered("org.gnome.Mutter.DisplayConfig").value();
        });
    }
    QString runtimeDirectory() const { return m_runtime.path(); }
    // For a client of this desktop: Qt on Wayland, this runtime folder.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = m_environment;
        environment.insert("QT_QPA_PLATFORM", "wayland");
        return environment;
    }
    // What a program of the desktop wrote, for a failure's message.
    QString output(const QString& program) const
    {
        for (const auto& process : m_processes)
            if (process->program() == program)
                return QString::fromUtf8(process->readAll());
        return {};
    }

private:
    bool start(const QString& program, const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return false;
        m_processes.push_back(std::move(process));
        return true;
    }

    template <class Condition>
    bool waitFor(Condition condition)
    {
        return QTest::qWaitFor([&] {
            for (const auto& process : m_processes)
                if (process->state() == QProcess::NotRunning)
                    return true;
            return condition();
        }, 15000) && condition();
    }

    QTemporaryDir m_runtime{QDir::tempPath() + "/gnome-runtime-XXXXXX"};
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
    bool m_ready = false;
};
