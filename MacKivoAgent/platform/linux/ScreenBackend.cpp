// Which facilities serve the screen, chosen once: X11 (xcb capture, XTest input), or on a Wayland
// desktop a remote-desktop backend (GNOME's own services where they run, else the desktop portal)
// with PipeWire capture. The setting `screenBackend` in agent.conf (x11, gnome or portal) overrides
// the choice.
#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/DisplayServer.h"
#include "MacKivoAgent/platform/linux/X11Connection.h"
#include "MacKivoAgent/platform/wayland/PortalRemoteDesktop.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>

#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace MacKivo {

namespace {

enum class Backend { none, x11, wayland };

QString wantedBackend()
{
    const QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("screenBackend")).toString().trimmed().toLower();
}

bool waylandDisplayAnswers() { return DisplayServer::waylandAnswers(); }

bool isWaylandSession()
{
    const QByteArray type = qgetenv("XDG_SESSION_TYPE");
    if (type == "wayland")
        return true;
    return type != "x11" && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The kind needs no D-Bus: it is known before the application exists.
Backend backend()
{
    static const Backend chosen = [] {
        const QString wanted = wantedBackend();
        if (wanted == QLatin1String("x11") || (wanted.isEmpty() && !isWaylandSession()))
            return X11::hasDisplay() ? Backend::x11 : Backend::none;
        return Backend::wayland;
    }();
    return chosen;
}

// On Wayland, the remote-desktop backend: GNOME's own services where they run, else the portal.
Wayland::RemoteDesktop* remoteDesktop()
{
    if (backend() != Backend::wayland)
        return nullptr;
    static const std::unique_ptr<Wayland::RemoteDesktop> chosen = [] {
        const QString wanted = wantedBackend();
        auto remote = wanted == QLatin1String("gnome") || (wanted != QLatin1String("portal") && Wayland::hasMutterServices())
            ? Wayland::mutterRemoteDesktop()
            : Wayland::portalRemoteDesktop();
        // Sessions live on the main thread, also when the first to ask is a worker listing sources.
        if (auto* object = dynamic_cast<QObject*>(remote.get()); object && QCoreApplication::instance())
            object->moveToThread(QCoreApplication::instance()->thread());
        return remote;
    }();
    return chosen.get();
}

} // namespace

std::uint64_t hostClockMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
}

QThread* captureThread()
{
    static QThread* thread = [] {
        auto* t = new QThread;
        t->setObjectName(QStringLiteral("mackivo.capture"));
        t->start(QThread::TimeCriticalPriority);
        qAddPostRoutine([] {
            if (QThread* t = captureThread(); t->isRunning()) {
                t->quit();
                t->wait();
            }
        });
        return t;
    }();
    return thread;
}

QString screenBackendName()
{
    switch (backend()) {
    case Backend::x11: return QStringLiteral("X11");
    case Backend::wayland: return remoteDesktop()->name();
    case Backend::none: break;
    }
    return QStringLiteral("none");
}

// How many asks wait for the desktop now, and whether the last one was allowed (a desktop that asks
// no one, such as KDE for a program outside a sandbox, may start a session without handing out a
// token).
static int screenPermissionAsks = 0;
static bool screenPermissionAllowed = false;

// The backend that asks the user: the portal (GNOME's own services ask no one).
static Wayland::RemoteDesktop* consentingRemoteDesktop()
{
    Wayland::RemoteDesktop* remote = remoteDesktop();
    return dynamic_cast<Wayland::PortalRemoteDesktop*>(remote) ? remote : nullptr;
}

ScreenPermission screenPermission()
{
    if (!consentingRemoteDesktop())
        return ScreenPermission::nothingToGrant;
    if (screenPermissionAsks > 0)
        return ScreenPermission::asking;
    // (The key PortalRemoteDesktop keeps the portal's restore token under.)
    const QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
    const bool tokenKept = !settings.value(QStringLiteral("screenRestoreToken")).toString().isEmpty();
    return tokenKept || screenPermissionAllowed ? ScreenPermission::granted : ScreenPermission::notGranted;
}

QCoro::Task<ScreenPermission> askScreenPermission()
{
    Wayland::RemoteDesktop* remote = consentingRemoteDesktop();
    if (!remote)
        co_return ScreenPermission::nothingToGrant;
    // One dialog at a time.
    if (screenPermissionAsks > 0)
        co_return ScreenPermission::asking;
    ++screenPermissionAsks;
    // The first screen the desktop shares; the session closes once `opened` goes.
    auto opening = remote->open(CaptureStream::Target{});
    const auto opened = co_await opening;
    --screenPermissionAsks;
    screenPermissionAllowed = opened.has_value();
    if (!opened)
        qCDebug(lcScreen) << "asking for the screen:" << opened.error().text;
    co_return screenPermission();
}

bool displayAnswers() { return waylandDisplayAnswers() || X11::hasDisplay(); }

bool hasGraphicalSession()
{
    if (backend() == Backend::wayland)
        return displayAnswers();
    return backend() == Backend::x11;
}

QByteArray desktopPlatform()
{
    if (backend() != Backend::wayland)
        return {};
    return X11::hasDisplay() ? QByteArrayLiteral("xcb") : QByteArrayLiteral("wayland");
}

std::expected<ShareableContent, ScreenPlatformError> shareableContent()
{
    if (auto* remote = remoteDesktop())
        return remote->shareableContent();
    return X11::shareableContent();
}

std::optional<ScreenRect> windowFrame(std::uint32_t windowID)
{
    if (backend() == Backend::wayland)
        return std::nullopt;
    return X11::windowFrame(windowID);
}

QCoro::Task<std::expected<CaptureStream::Target, ScreenPlatformError>> prepareCapture(CaptureStream::Target target)
{
    Wayland::RemoteDesktop* remote = remoteDesktop();
    if (!remote)
        co_return target;
    // (Named first: GCC 12 destroys a lambda written inside a co_await expression twice.)
    auto opening = remote->open(target);
    const auto opened = co_await opening;
    if (!opened)
        co_return std::unexpected(ScreenPlatformError{opened.error().text.toStdString(), opened.error().needsPermission});
    const std::shared_ptr<Wayland::RemoteDesktopSession>& session = opened->session;
    Wayland::addLiveSession(session);
    target.session = session;
    target.pipeWireRemote = std::shared_ptr<const int>(new int(session->openPipeWireRemote()), [](const int* fd) {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    });
    target.pipeWireNode = session->node();
    co_return target;
}

std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
CaptureStream::start(const Target& target, const Configuration& configuration, Callbacks callbacks)
{
    if (target.session)
        return Wayland::startCapture(target, configuration, std::move(callbacks));
    return X11::startCapture(target, configuration, std::move(callbacks));
}

std::shared_ptr<InputDevice> InputDevice::system()
{
    switch (backend()) {
    case Backend::x11: return X11::inputDevice();
    case Backend::wayland: return Wayland::inputDevice();
    case Backend::none: break;
    }
    return nullptr;
}

} // namespace MacKivo
