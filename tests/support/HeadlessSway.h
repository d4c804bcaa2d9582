#pragma once
// A headless Sway (wlroots) for the Wayland tests: no GPU, no input devices, one virtual output, in a
// runtime folder of its own. The test gives the configuration (appended to a small base: the
// output's size, no Xwayland); clients started with clientEnvironment() show their windows on it,
// and run() drives it with swaymsg.
//
// Sway refuses to run as root: under root (tests here and in CI) it runs in a user namespace of its
// own (`unshare -U`), where it is not; files it makes are still the test's.
//
// While the object lives, this process's environment points at it (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway, no DISPLAY), so a
// QGuiApplication made afterwards with QT_QPA_PLATFORM=wayland is one of its clients. It can start
// before the application object.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

class HeadlessSway {
public:
    struct Options {
        // Lines of Sway's configuration, after the base.
        QString config;
        QString output = QStringLiteral("1920x1080");
        // The renderer: "pixman" draws in software; "gles2" needs a GPU render node.
        QString renderer = QStringLiteral("pixman");
        // More of the compositor's environment (name → value).
        std::vector<std::pair<QString, QString>> environment;
    };

    HeadlessSway() : HeadlessSway(Options{}) {}
    explicit HeadlessSway(const Options& options)
    {
        if (!m_runtime.isValid())
            return;
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        m_environment.remove("DISPLAY");
        m_environment.remove("WAYLAND_DISPLAY");
        m_environment.remove("SWAYSOCK");
        m_environment.insert("XDG_SESSION_TYPE", "wayland");
        m_environment.insert("XDG_CURRENT_DESKTOP", "sway");
        QProcessEnvironment compositor = m_environment;
        compositor.insert("WLR_BACKENDS", "headless");
        compositor.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        compositor.insert("WLR_RENDERER", options.renderer);
        for (const auto& [name, value] : options.environment)
            compositor.insert(name, value);

        const QString configFile = m_runtime.filePath("sway.config");
        QFile config(configFile);
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral("output HEADLESS-1 mode %1\nxwayland disable\n%2\n").arg(options.output, options.config).toUtf8());
        config.close();

        m_process.setProcessEnvironment(compositor);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        const QStringList arguments{"-c", configFile};
        if (::geteuid() == 0)
            m_process.start("unshare", QStringList{"-U", "sway"} + arguments);
        else
            m_process.start("sway", arguments);
        if (!m_process.waitForStarted(5000))
            return;
        // Ready once both its Wayland socket and its IPC socket are there.
        if (!waitFor([&] { return !socketName().isEmpty() && !ipcSocket().isEmpty(); }))
            return;
        m_display = socketName();
        m_environment.insert("WAYLAND_DISPLAY", m_display);
        m_environment.insert("SWAYSOCK", ipcSocket());

        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK", "DISPLAY"}) {
            m_previous.emplace_back(name, qgetenv(name));
            if (m_environment.contains(name))
                qputenv(name, m_environment.value(name).toUtf8());
            else
                qunsetenv(name);
        }
        m_ready = true;
    }

    ~HeadlessSway()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(2000);
        }
        for (const auto& [name, value] : m_previous) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    bool ready() const { return m_ready && m_process.state() == QProcess::Running; }
    QString runtimeDirectory() const { return m_runtime.path(); }
    // The name of its Wayland socket in the runtime folder (WAYLAND_DISPLAY).
    QString display() const { return m_display; }
    // For a client of this desktop: Qt on Wayland, this runtime folder and socket.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = m_environment;
        environment.insert("QT_QPA_PLATFORM", "wayland");
        return environment;
    }
    // swaymsg with these arguments: its output, or nothing when it failed.
    std::optional<QByteArray> run(const QStringList& arguments) const
    {
        QProcess message;
        message.setProcessEnvironment(m_environment);
        message.start("swaymsg", arguments);
        if (!message.waitForFinished(5000) || message.exitStatus() != QProcess::NormalExit || message.exitCode() != 0)
            return std::nullopt;
        return message.readAllStandardOutput();
    }
    // What Sway wrote, for a failure's message.
    QString output() { return QString::fromUtf8(m_process.readAll()); }

private:
    QString socketName() const
    {
        const QStringList sockets = QDir(m_runtime.path()).entryList({"wayland-*"}, QDir::System);
        for (const QString& name : sockets)
            if (!name.endsWith(".lock"))
                return name;
        return {};
    }
    QString ipcSocket() const
    {
        const QStringList sockets = QDir(m_runtime.path()).entryList({"sway-ipc.*.sock"}, QDir::System);
        return sockets.isEmpty() ? QString() : m_runtime.filePath(sockets.front());
    }

    template <class Condition>
    bool waitFor(Condition condition)
    {
        return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning || condition(); }, 15000) && condition();
    }

    QTemporaryDir m_runtime{QDir::tempPath() + "/sway-runtime-XXXXXX"};
    QProcessEnvironment m_environment;
    QProcess m_process;
    QString m_display;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
    bool m_ready = false;
};
