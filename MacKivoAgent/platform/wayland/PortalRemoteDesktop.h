#pragma once
// Remote-desktop sessions through the desktop portal (org.freedesktop.portal.Desktop), for Wayland
// desktops other than GNOME (KDE Plasma, wlroots compositors with a portal backend).
//
// Opening a session asks the portal for a remote-desktop session with the keyboard and pointer,
// sharing monitors (the pointer as metadata when the portal offers it, else embedded when it offers
// that), then starts it: the first time the desktop shows its dialog. The portal's restore token is
// kept in the agent's settings (`screenRestoreToken`), so that later sessions start without asking;
// each start hands out a new token, which replaces the old one.
//
// A portal that offers no remote desktop, or one without both keyboard and pointer (wlroots
// compositors' xdg-desktop-portal-wlr), gets a screen-cast session instead, persisted through its
// sources. Its input goes to the compositor's virtual pointer and keyboard (WlrVirtualInput.h);
// where the compositor has neither, the stream works without input and the log says so.
//
// The dialog can take as long as the user likes. When the start has not been answered within
// `Options::consentWait`, open() answers `needsPermission` at once and lets the request run on:
// once the user allows it, the started session is kept for the next open() (for
// `Options::keepGranted`, then closed). While a request is pending no other is made: open()
// answers `needsPermission` without showing a second dialog.
//
// Main thread: created, opened and destroyed there; shareableContent() from any thread.

#include "MacKivoAgent/platform/wayland/RemoteDesktop.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace MacKivo::Wayland {

class PortalSession;
class PortalRequestFlow;

class PortalRemoteDesktop final : public QObject, public RemoteDesktop {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // How long the desktop's dialog may stay unanswered before the phone is told to allow it.
        std::chrono::milliseconds consentWait{2000};
        // How long a session the user allowed after open() gave up waiting is kept for the next one.
        std::chrono::milliseconds keepGranted{std::chrono::minutes(5)};
        // The longest wait for any other answer of the portal.
        std::chrono::milliseconds answerWait{std::chrono::seconds(20)};
        // How long the compositor may take to hand out its virtual pointer and keyboard.
        std::chrono::milliseconds compositorWait{2000};
        // The INI settings file holding the restore token; empty: Paths::settingsFile().
        QString settingsFile;
    };

    PortalRemoteDesktop();
    explicit PortalRemoteDesktop(Options options);
    ~PortalRemoteDesktop() override;

    // The screens Qt knows (QGuiApplication::screens()), numbered 1... in Qt's order, with their
    // geometry in logical pixels and a scale of 1; the main display is the primary screen. No
    // windows: the portal cannot list them (the user picks in the desktop's dialog). Needs a
    // QGuiApplication; from another thread it blocks on the main thread.
    // From another thread, how long the main thread has to list the screens.
    static constexpr std::chrono::milliseconds mainThreadPatience{2000};
    std::expected<ShareableContent, ScreenPlatformError> shareableContent() override;
    QCoro::Task<std::expected<OpenedSession, SessionError>> open(CaptureStream::Target target) override;
    QString name() const override;

private:
    void requestFinished(PortalRequestFlow* flow);
    void dropGranted();

    Options m_options;
    // The request whose dialog is still open, if any.
    std::shared_ptr<PortalRequestFlow> m_pending;
    // A session allowed after its open() had given up, kept for the next open().
    std::shared_ptr<PortalSession> m_granted;
    QTimer m_grantedExpiry;
};

} // namespace MacKivo::Wayland
