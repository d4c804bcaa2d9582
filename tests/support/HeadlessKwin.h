#pragma once
// A headless KDE Plasma desktop for the Wayland tests, on the session bus the test runs on
// (with-dbus.sh): PipeWire with WirePlumber, KWin with one virtual output drawn by Mesa's software
// renderer, and the desktop portal (xdg-desktop-portal with its KDE backend), in a runtime folder of
// their own. While the object lives, this process's environment points at it (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE, no DISPLAY); Wayland clients
// started with clientEnvironment() show their windows on it.
//
// The compositor starts with the object, before the application object (which a QGuiApplication on
// Wayland needs); the portal, which is found on the bus, with startPortal() once the application
// exists.
//
// /usr/bin/kwin_wayland carries a file capability (cap_sys_resource) that a container without it
// refuses to execute: a copy without it runs, under the same name (KWin loads its own Qt platform
// plugin only into a program of that name).

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>
#include <vector>

#include <sys/prctl.h>

class HeadlessKwin {
public:
    static constexpr const char* kwinProgram = "/usr/bin/kwin_wayland";
    static constexpr const char* portalProgram = "/usr/libexec/xdg-desktop-portal";
    static constexpr const char* backendName = "org.freedesktop.impl.portal.desktop.kde";

    // Why this machine cannot run the desktop (a program is not installed), or nothing.
    static QString missing()
    {
        if (!QFile::exists(kwinProgram))
            return QStringLiteral("KWin is not installed (%1, Debian package kwin-wayland)").arg(kwinProgram);
        if (!QFile::exists(portalProgram))
            return QStringLiteral("the desktop portal is not installed (%1, Debian package xdg-desktop-portal)").arg(portalProgram);
        if (backendProgram().isEmpty())
            return QStringLiteral("the portal's KDE backend is not installed (Debian package xdg-desktop-portal-kde)");
        return {};
    }

    explicit HeadlessKwin(const QString& output = QStringLiteral("1920x1080"))
    {
        if (!missing().isEmpty() || !m_runtime.isValid())
            return;
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        m_environment.remove("DISPLAY");
        m_environment.remove("WAYLAND_DISPLAY");
        m_environment.insert("XDG_SESSION_TYPE", "wayland");
        m_environment.insert("XDG_CURRENT_DESKTOP", "KDE");
        m_environment.insert("NO_AT_BRIDGE", "1");

        const QString kwin = m_runtime.filePath("bin/kwin_wayland");
        if (!QDir(m_runtime.path()).mkpath("bin") || !QFile::copy(kwinProgram, kwin)
            || !QFile::setPermissions(kwin, QFile::ReadOwner | QFile::ExeOwner))
            return;
        if (!start("pipewire", {}) || !waitFor([&] { return QFile::exists(m_runtime.filePath("pipewire-0")); }))
            return;
        if (!start("wireplumber", {}))
            return;
        QProcessEnvironment compositor = m_environment;
        compositor.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        const QStringList size = output.split('x');
        if (!start(kwin, {"--virtual", "--width", size.value(0), "--height", size.value(1), "--no-lockscreen", "--socket", "wayland-0"},
                   compositor))
            return;
        if (!waitFor([&] { return QFile::exists(m_runtime.filePath("wayland-0")); }))
            return;
        m_environment.insert("WAYLAND_DISPLAY", "wayland-0");

        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DISPLAY"}) {
            m_previous.emplace_back(name, qgetenv(name));
            if (m_environment.contains(name))
                qputenv(name, m_environment.value(name).toUtf8());
            else
                qunsetenv(name);
        }
        m_ready = true;
    }

    ~HeadlessKwin()
    {
        // The portal first, PipeWire last.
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
    HeadlessKwin(const HeadlessKwin&) = delete;
    HeadlessKwin& operator=(const HeadlessKwin&) = delete;

    bool ready() const { return m_ready; }

    // The portal's KDE backend (a Qt 5 program on this desktop), then the portal, each once its name
    // is on the session bus (within 15 s): the portal looks for its backend when it starts. Needs the
    // application object.
    bool startPortal()
    {
        if (!m_ready)
            return false;
        const auto onBus = [](const QString& name) {
            return [name] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); };
        };
        QProcessEnvironment backend = m_environment;
        backend.insert("QT_QPA_PLATFORM", "wayland");
        return start(backendProgram(), {}, backend) && waitFor(onBus(backendName)) && start(portalProgram, {})
            && waitFor(onBus(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    QString runtimeDirectory() const { return m_runtime.path(); }
    // For a client of this desktop: Qt on Wayland, this runtime folder.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = m_environment;
        environment.insert("QT_QPA_PLATFORM", "wayland");
        return environment;
    }
    // What the desktop's programs wrote lately, each under its name, for a failure's message.
    QString output() const
    {
        QString said;
        for (const auto& process : m_processes)
            said += QStringLiteral("--- %1 (%2)\n%3\n")
                        .arg(QFileInfo(process->program()).fileName(),
                             process->state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"),
                             m_output.count(process->program()) ? m_output.at(process->program()) : QString());
        return said;
    }

private:
    // The program the session bus starts for the KDE backend.
    static QString backendProgram()
    {
        const QSettings service(QStringLiteral("/usr/share/dbus-1/services/%1.service").arg(backendName), QSettings::IniFormat);
        const QString program = service.value("D-BUS Service/Exec").toString().section(' ', 0, 0);
        return QFile::exists(program) ? program : QString();
    }

    bool start(const QString& program, const QStringList& arguments)
    {
        return start(program, arguments, m_environment);
    }
    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // Read as it comes (a full pipe would stop the program), the last few thousand characters kept.
        QObject::connect(process.get(), &QProcess::readyRead, [this, raw = process.get()] {
            QString& kept = m_output[raw->program()];
            kept = (kept + QString::fromUtf8(raw->readAll())).right(8000);
        });
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return false;
        m_processes.push_back(std::move(process));
        return true;
    }

    // Whether the condition came true (within 15 s) while every program ran.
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

    QTemporaryDir m_runtime{QDir::tempPath() + "/kwin-runtime-XXXXXX"};
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::map<QString, QString> m_output;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
    bool m_ready = false;
};
