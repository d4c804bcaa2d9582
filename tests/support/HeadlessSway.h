#pragma once
// A headless Sway (wlroots) for the Wayland tests: no GPU, no input devices, one virtual output, in a
// runtime folder of its own. The test gives the configuration (appended to a small base: the
// output's size, no Xwayland); clients started with clientEnvironment() show their windows on it,
// and run() drives it with swaymsg.
//
// Sway refuses to run as root: under root (tests here and in CI) it runs in a user namespace of its
// own (`unshare -U`), where it is not; files it makes are still the test's. Where no user namespace
// can be made (a chroot), it runs as nobody, in a runtime folder that is then nobody's: root's
// clients reach it all the same.
//
// While the object lives, this process's environment points at it (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway, no DISPLAY), so a
// QGuiApplication made afterwards with QT_QPA_PLATFORM=wayland is one of its clients. It can start
// before the application object.

#include "support/HeadlessDesktop.h"

#include <optional>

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
        if (!m_desktop.isValid())
            return;
        m_desktop.environment.remove("SWAYSOCK");
        m_desktop.environment.insert("XDG_SESSION_TYPE", "wayland");
        m_desktop.environment.insert("XDG_CURRENT_DESKTOP", "sway");
        QProcessEnvironment compositor = m_desktop.environment;
        compositor.insert("WLR_BACKENDS", "headless");
        compositor.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        compositor.insert("WLR_RENDERER", options.renderer);
        for (const auto& [name, value] : options.environment)
            compositor.insert(name, value);

        const QString configFile = m_desktop.filePath("sway.config");
        QFile config(configFile);
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral("output HEADLESS-1 mode %1\nxwayland disable\n%2\n").arg(options.output, options.config).toUtf8());
        config.close();

        const QStringList arguments{"-c", configFile};
        bool started = false;
        if (::geteuid() != 0) {
            started = m_desktop.start("sway", arguments, compositor);
        } else if (userNamespacesWork()) {
            started = m_desktop.start("unshare", QStringList{"-U", "sway"} + arguments, compositor);
        } else {
            constexpr uid_t nobody = 65534;
            const QByteArray folder = QFile::encodeName(m_desktop.runtimeDirectory());
            if (::chown(folder.constData(), nobody, nobody) != 0 || ::chown(QFile::encodeName(configFile).constData(), nobody, nobody) != 0)
                return;
            started = m_desktop.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "sway"} + arguments,
                                      compositor);
        }
        if (!started)
            return;
        // Ready once both its Wayland socket and its IPC socket are there.
        if (!m_desktop.waitFor([&] { return !socketName().isEmpty() && !ipcSocket().isEmpty(); }))
            return;
        m_display = socketName();
        m_desktop.environment.insert("WAYLAND_DISPLAY", m_display);
        m_desktop.environment.insert("SWAYSOCK", ipcSocket());
        m_desktop.pointHere({"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK", "DISPLAY"});
        m_ready = true;
    }

    // Whether this process may make a user namespace (not in a chroot, for one).
    static bool userNamespacesWork()
    {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {"-U", "true"});
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }

    bool ready() const { return m_ready && m_desktop.running(); }
    QString runtimeDirectory() const { return m_desktop.runtimeDirectory(); }
    // The name of its Wayland socket in the runtime folder (WAYLAND_DISPLAY).
    QString display() const { return m_display; }
    // For a client of this desktop: Qt on Wayland, this runtime folder and socket.
    QProcessEnvironment clientEnvironment() const { return m_desktop.clientEnvironment(); }
    // swaymsg with these arguments: its output, or nothing when it failed.
    std::optional<QByteArray> run(const QStringList& arguments) const
    {
        QProcess message;
        message.setProcessEnvironment(m_desktop.environment);
        message.start("swaymsg", arguments);
        if (!message.waitForFinished(5000) || message.exitStatus() != QProcess::NormalExit || message.exitCode() != 0)
            return std::nullopt;
        return message.readAllStandardOutput();
    }
    // What Sway wrote lately, for a failure's message.
    QString output() const { return m_desktop.outputs(); }

private:
    QString socketName() const
    {
        const QStringList sockets = QDir(m_desktop.runtimeDirectory()).entryList({"wayland-*"}, QDir::System);
        for (const QString& name : sockets)
            if (!name.endsWith(".lock"))
                return name;
        return {};
    }
    QString ipcSocket() const
    {
        const QStringList sockets = QDir(m_desktop.runtimeDirectory()).entryList({"sway-ipc.*.sock"}, QDir::System);
        return sockets.isEmpty() ? QString() : m_desktop.filePath(sockets.front());
    }

    HeadlessDesktop m_desktop{QStringLiteral("sway")};
    QString m_display;
    bool m_ready = false;
};
