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

#include "support/HeadlessDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSettings>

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
        if (!missing().isEmpty() || !m_desktop.isValid())
            return;
        m_desktop.environment.insert("XDG_SESSION_TYPE", "wayland");
        m_desktop.environment.insert("XDG_CURRENT_DESKTOP", "KDE");
        m_desktop.environment.insert("NO_AT_BRIDGE", "1");

        const QString kwin = m_desktop.filePath("bin/kwin_wayland");
        if (!QDir(m_desktop.runtimeDirectory()).mkpath("bin") || !QFile::copy(kwinProgram, kwin)
            || !QFile::setPermissions(kwin, QFile::ReadOwner | QFile::ExeOwner))
            return;
        if (!m_desktop.startPipeWire())
            return;
        QProcessEnvironment compositor = m_desktop.environment;
        compositor.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        const QStringList size = output.split('x');
        if (!m_desktop.start(kwin, {"--virtual", "--width", size.value(0), "--height", size.value(1), "--no-lockscreen", "--socket", "wayland-0"},
                             compositor))
            return;
        if (!m_desktop.waitFor([&] { return QFile::exists(m_desktop.filePath("wayland-0")); }))
            return;
        m_desktop.environment.insert("WAYLAND_DISPLAY", "wayland-0");
        m_desktop.pointHere({"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DISPLAY"});
        m_ready = true;
    }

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
        QProcessEnvironment backend = m_desktop.environment;
        backend.insert("QT_QPA_PLATFORM", "wayland");
        return m_desktop.start(backendProgram(), {}, backend) && m_desktop.waitFor(onBus(backendName))
            && m_desktop.start(portalProgram, {}) && m_desktop.waitFor(onBus(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    QString runtimeDirectory() const { return m_desktop.runtimeDirectory(); }
    // For a client of this desktop: Qt on Wayland, this runtime folder.
    QProcessEnvironment clientEnvironment() const { return m_desktop.clientEnvironment(); }
    // What the desktop's programs wrote lately, each under its name, for a failure's message.
    QString output() const { return m_desktop.outputs(); }

private:
    // The program the session bus starts for the KDE backend.
    static QString backendProgram()
    {
        const QSettings service(QStringLiteral("/usr/share/dbus-1/services/%1.service").arg(backendName), QSettings::IniFormat);
        const QString program = service.value("D-BUS Service/Exec").toString().section(' ', 0, 0);
        return QFile::exists(program) ? program : QString();
    }

    HeadlessDesktop m_desktop{QStringLiteral("kwin")};
    bool m_ready = false;
};
