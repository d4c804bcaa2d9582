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

#include "support/HeadlessDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

class HeadlessGnome {
public:
    explicit HeadlessGnome(bool x11 = false, const QString& monitor = QStringLiteral("1920x1080"))
    {
        if (!m_desktop.isValid())
            return;
        // GNOME's settings in memory: nothing reaches the user's own.
        m_desktop.environment.insert("GSETTINGS_BACKEND", "memory");
        m_desktop.environment.insert("NO_AT_BRIDGE", "1");

        if (!m_desktop.startPipeWire())
            return;
        QStringList arguments{"--headless", "--virtual-monitor", monitor, "--wayland"};
        if (!x11)
            arguments << "--no-x11";
        QProcess* mutter = m_desktop.start("mutter", arguments);
        if (!mutter)
            return;
        if (!m_desktop.waitFor([&] { return QFile::exists(m_desktop.filePath("wayland-0")); }))
            return;
        m_desktop.environment.insert("WAYLAND_DISPLAY", "wayland-0");
        if (x11) {
            // "Using public X11 display :N, ...", and the authority file beside the sockets.
            QString found;
            const auto display = [&]() -> QString {
                if (found.isEmpty()) {
                    // (Read blocking: there may be no application's event loop yet.)
                    mutter->waitForReadyRead(50);
                    const QString said = m_desktop.output("mutter");
                    const qsizetype at = said.indexOf("Using public X11 display :");
                    if (at >= 0 && said.mid(at).contains(','))
                        found = said.mid(at + 25).section(',', 0, 0);
                }
                return found;
            };
            const auto authority = [&] {
                const QStringList files = QDir(m_desktop.runtimeDirectory()).entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
                return files.isEmpty() ? QString() : m_desktop.filePath(files.front());
            };
            if (!m_desktop.waitFor([&] { return !display().isEmpty() && !authority().isEmpty(); }))
                return;
            m_desktop.environment.insert("DISPLAY", display());
            m_desktop.environment.insert("XAUTHORITY", authority());
        }

        m_desktop.pointHere({"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"});
        m_desktop.setHere("XDG_SESSION_TYPE", "wayland");
        m_ready = true;
    }

    bool ready() const { return m_ready; }
    // Whether Mutter's services came on the session bus (within 15 s).
    bool waitForServices()
    {
        return m_ready && m_desktop.waitFor([] {
            const auto* bus = QDBusConnection::sessionBus().interface();
            return bus->isServiceRegistered("org.gnome.Mutter.ScreenCast").value()
                && bus->isServiceRegistered("org.gnome.Mutter.RemoteDesktop").value()
                && bus->isServiceRegistered("org.gnome.Mutter.DisplayConfig").value();
        });
    }
    QString runtimeDirectory() const { return m_desktop.runtimeDirectory(); }
    // For a client of this desktop: Qt on Wayland, this runtime folder.
    QProcessEnvironment clientEnvironment() const { return m_desktop.clientEnvironment(); }
    // What a program of the desktop wrote lately, for a failure's message.
    QString output(const QString& program) const { return m_desktop.output(program); }

private:
    HeadlessDesktop m_desktop{QStringLiteral("gnome")};
    bool m_ready = false;
};
