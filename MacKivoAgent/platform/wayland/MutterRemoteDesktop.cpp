// GNOME's remote desktop: Mutter's own D-Bus services, as remote-desktop servers use them. No dialog
// is shown; the shell marks the screen as shared while a session runs.
//  - The displays are the logical monitors of org.gnome.Mutter.DisplayConfig; a display's ID is a
//    hash of its first monitor's connector name, so it stays the same while the monitor is there.
//  - A session is a RemoteDesktop session with a ScreenCast session tied to it, recording one
//    monitor with the cursor as metadata (the capture draws it; embedded on request); its stream is
//    on the user's PipeWire daemon.
//  - Input goes to the RemoteDesktop session: absolute motion on the stream, evdev buttons,
//    discrete wheel steps and keysyms, without waiting for replies (one connection keeps them in
//    order).
// Windows are not offered: listing them needs the shell's introspection interface, which GNOME
// keeps to its own tools.
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QHash>
#include <QSize>

#include <chrono>

namespace MacKivo::Wayland {

namespace {

// Each of these three names serves twice: as the bus name a call is sent to and as the interface
// of the service's main object. The session and stream objects made later answer on the same bus
// names, but with the longer interface names below.
const QString screenCastService = QStringLiteral("org.gnome.Mutter.ScreenCast");
const QString remoteDesktopService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString displayConfigService = QStringLiteral("org.gnome.Mutter.DisplayConfig");
const QString remoteDesktopSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
const QString screenCastSessionInterface = QStringLiteral("org.gnome.Mutter.ScreenCast.Session");
const QString screenCastStreamInterface = QStringLiteral("org.gnome.Mutter.ScreenCast.Stream");

// FNV-1a: a display's ID from its connector's name.
std::uint32_t displayID(const QString& connector)
{
    // The unsigned product wraps modulo 2^32, which the hash relies on. The order matters too:
    // each byte is mixed in before the multiplication, and swapping the two steps would give every
    // display another ID.
    std::uint32_t hash = 2166136261u;
    for (const char byte : connector.toUtf8()) {
        // The cast keeps a byte of 0x80 or more, as in a name outside ASCII, from being
        // sign-extended and flipping the upper 24 bits where char is signed.
        hash ^= std::uint8_t(byte);
        hash *= 16777619u;
    }
    // A hash that lands on 0 is moved to 1, so 0 is never a display's ID.
    return hash == 0 ? 1 : hash;
}

// One logical monitor, that is one rectangle of the desktop. Where several physical monitors
// mirror each other in it, the first one's connector stands for them all. The frame is in layout
// coordinates, with the size already rotated and scaled.
struct Monitor {
    QString connector;
    ScreenRect frame;
    bool primary = false;
    double scale = 1;
};

// GetCurrentState's reply: (u serial, a((ssss)a(siiddada{sv})a{sv}) monitors,
// a(iiduba(ssss)a{sv}) logical monitors, a{sv} properties).
std::expected<std::vector<Monitor>, QString> monitorsOf(const QDBusMessage& reply)
{
    // Arguments 1 to 3 are read below without further checks, so a shorter reply is refused here.
    // An error reply brings its own text; "no answer" stands in when there is none.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 4)
        return std::unexpected(reply.errorMessage().isEmpty() ? QStringLiteral("no answer") : reply.errorMessage());
    // The current mode's size of every monitor, by connector.
    QHash<QString, QSize> modeSizes;
    {
        // Must stay const: QDBusArgument overloads beginStructure and endStructure, and the const
        // versions read while the others write. Reading is also strictly sequential, so every
        // field has to be taken in the order of the signature, even those not used, or the later
        // ones come out wrong.
        const QDBusArgument monitors = reply.arguments().at(1).value<QDBusArgument>();
        monitors.beginArray();
        while (!monitors.atEnd()) {
            monitors.beginStructure();
            QString connector, vendor, product, serial;
            monitors.beginStructure();
            monitors >> connector >> vendor >> product >> serial;
            monitors.endStructure();
            monitors.beginArray();
            while (!monitors.atEnd()) {
                monitors.beginStructure();
                QString id;
                int width = 0, height = 0;
                double refresh = 0, preferredScale = 0;
                QList<double> scales;
                QVariantMap properties;
                monitors >> id >> width >> height >> refresh >> preferredScale >> scales >> properties;
                monitors.endStructure();
                // Monitors list every mode they support; the one marked as current gives the size
                // on screen now. The property is absent from the others, which reads as false.
                if (properties.value(QStringLiteral("is-current")).toBool())
                    modeSizes.insert(connector, QSize(width, height));
            }
            monitors.endArray();
            QVariantMap properties;
            monitors >> properties;
            monitors.endStructure();
        }
        monitors.endArray();
    }
    QVariantMap properties;
    // A missing "layout-mode" reads as 0 and so counts as a layout that is not logical, where
    // sizes stay in physical pixels.
    reply.arguments().at(3).value<QDBusArgument>() >> properties;
    // In the logical layout a monitor's size in the layout is its mode divided by its scale.
    const bool logicalLayout = properties.value(QStringLiteral("layout-mode")).toUInt() == 1;

    std::vector<Monitor> result;
    const QDBusArgument logical = reply.arguments().at(2).value<QDBusArgument>();
    logical.beginArray();
    while (!logical.atEnd()) {
        logical.beginStructure();
        int x = 0, y = 0;
        double scale = 1;
        uint transform = 0;
        bool primary = false;
        logical >> x >> y >> scale >> transform >> primary;
        QStringList connectors;
        logical.beginArray();
        while (!logical.atEnd()) {
            QString connector, vendor, product, serial;
            logical.beginStructure();
            logical >> connector >> vendor >> product >> serial;
            logical.endStructure();
            connectors << connector;
        }
        logical.endArray();
        QVariantMap logicalProperties;
        logical >> logicalProperties;
        logical.endStructure();
        // Checked only after the structure has been read to its end, so that skipping an entry
        // leaves the reader at the start of the next one. Calling front() on an empty list would
        // be undefined.
        if (connectors.isEmpty())
            continue;
        QSize size = modeSizes.value(connectors.front());
        // Rotated by a quarter turn (transforms 1, 3, 5, 7): width and height swap.
        if (transform % 2 == 1)
            size.transpose();
        // Example: a 3840x2160 mode at scale 2 covers 1920x1080 in a logical layout, and 1080x1920
        // when turned by a quarter. In a physical layout it stays 3840x2160. The test of the scale
        // avoids dividing by zero.
        const double divisor = logicalLayout && scale > 0 ? scale : 1;
        result.push_back({connectors.front(), ScreenRect{double(x), double(y), size.width() / divisor, size.height() / divisor},
                          primary, scale});
    }
    logical.endArray();
    return result;
}

// Shared by the blocking listing and by the coroutine that opens a session, so both read the same
// state through monitorsOf and get frames that can be compared.
QDBusMessage currentStateCall()
{
    return QDBusMessage::createMethodCall(displayConfigService, QStringLiteral("/org/gnome/Mutter/DisplayConfig"),
                                          displayConfigService, QStringLiteral("GetCurrentState"));
}

// Gives an empty path when the reply has no arguments or its first one is not an object path. It
// does not look for errors; open() does that before calling it.
QString objectPathOf(const QDBusMessage& reply)
{
    return reply.arguments().isEmpty() ? QString() : reply.arguments().front().value<QDBusObjectPath>().path();
}

// Keeps the first D-Bus signal it receives, and says so with a Qt signal, for awaiting it.
class SignalCatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Empty until the signal has come. This is what tells a caller whether it came at all, since
    // the Qt signal alone is missed by anyone who starts waiting too late.
    std::optional<QDBusMessage> message;
public slots:
    void deliver(const QDBusMessage& delivered)
    {
        if (message)
            return;
        // Stored before the Qt signal is emitted, because a coroutine waiting for it may resume
        // inside the emit and read the message at once.
        message = delivered;
        emit received();
    }
signals:
    void received();
};

// Represents a session that is already running, and owns it: destroying this object stops the
// session in the compositor. Input turns into one-way calls through send(), which falls silent
// once the compositor has closed the session.
class MutterSession final : public RemoteDesktopSession {
    Q_OBJECT
public:
    MutterSession(QDBusConnection bus, QString remoteDesktopPath, QString streamPath, std::uint32_t node, ScreenRect frame,
                  CursorMode cursor)
        : m_bus(std::move(bus)), m_remoteDesktopPath(std::move(remoteDesktopPath)), m_streamPath(std::move(streamPath)),
          m_node(node), m_frame(frame), m_cursor(cursor)
    {
        m_bus.connect(remoteDesktopService, m_remoteDesktopPath, remoteDesktopSessionInterface, QStringLiteral("Closed"),
                      this, SLOT(compositorClosed()));
    }

    ~MutterSession() override
    {
        // After the compositor's own Closed there is no session left to stop.
        if (!m_closed)
            send(QStringLiteral("Stop"), {});
    }

    // A negative descriptor means there is no private PipeWire connection to hand over; the
    // capture then connects to the user's daemon.
    int openPipeWireRemote() override { return -1; }
    std::uint32_t node() const override { return m_node; }
    ScreenRect frame() const override { return m_frame; }
    CursorMode cursorMode() const override { return m_cursor; }

    void pointerMotion(double x, double y) override
    {
        // The stream's path tells Mutter which recorded monitor the coordinates belong to, so x
        // and y are positions within that stream and not in the whole desktop.
        send(QStringLiteral("NotifyPointerMotionAbsolute"), {m_streamPath, x, y});
    }
    void pointerButton(int evdevCode, bool down) override
    {
        send(QStringLiteral("NotifyPointerButton"), {evdevCode, down});
    }
    void pointerAxisDiscrete(Axis axis, int steps) override
    {
        // Qt derives the D-Bus signature from the C++ types in the list, so the cast decides what
        // is sent: an unsigned axis followed by a signed step count, "ui". Dropping it would
        // change the call's signature.
        send(QStringLiteral("NotifyPointerAxisDiscrete"), {uint(axis), steps});
    }
    void keyboardKeysym(std::uint32_t keysym, bool down) override
    {
        send(QStringLiteral("NotifyKeyboardKeysym"), {uint(keysym), down});
    }

private slots:
    void compositorClosed()
    {
        // The flag is set before closed() is emitted, so a handler that sends input or destroys
        // the session causes no more calls. A repeated Closed does nothing.
        if (std::exchange(m_closed, true))
            return;
        qCDebug(lcScreen) << "Mutter closed the remote-desktop session" << m_remoteDesktopPath;
        emit closed();
    }

private:
    void send(const QString& method, const QVariantList& arguments)
    {
        if (m_closed)
            return;
        auto message = QDBusMessage::createMethodCall(remoteDesktopService, m_remoteDesktopPath,
                                                      remoteDesktopSessionInterface, method);
        message.setArguments(arguments);
        // Queues the message and returns; no reply is awaited, so a call that Mutter refuses goes
        // unnoticed here.
        m_bus.send(message);
    }

    QDBusConnection m_bus;
    QString m_remoteDesktopPath;
    QString m_streamPath;
    std::uint32_t m_node;
    ScreenRect m_frame;
    const CursorMode m_cursor;
    bool m_closed = false;
};

class MutterRemoteDesktop final : public RemoteDesktop {
public:
    explicit MutterRemoteDesktop(CursorMode cursor) : m_cursor(cursor) {}

    QString name() const override { return QStringLiteral("GNOME remote desktop"); }

    std::expected<ShareableContent, ScreenPlatformError> shareableContent() override
    {
        // Blocks the calling thread for up to 5 seconds, unlike open(), which asks the same
        // question asynchronously.
        const auto monitors = monitorsOf(QDBusConnection::sessionBus().call(currentStateCall(), QDBus::Block, 5000));
        if (!monitors)
            return std::unexpected(ScreenPlatformError{"GNOME's display configuration could not be read: "
                                                       + monitors.error().toStdString()});
        ShareableContent content;
        for (const Monitor& monitor : *monitors) {
            content.displays.push_back({displayID(monitor.connector), monitor.frame});
            // Without a primary monitor the main display keeps the default value of
            // ShareableContent.
            if (monitor.primary)
                content.mainDisplayID = content.displays.back().id;
        }
        return content;
    }

    // The steps build on each other: the monitor's connector, the remote-desktop session, its ID,
    // the screen cast tied to that ID, the recorded stream, and Start, which makes the stream
    // announce its node. The target is taken by value so that it lives in the coroutine's frame
    // across the suspensions.
    QCoro::Task<std::expected<OpenedSession, SessionError>> open(CaptureStream::Target target) override
    {
        using Result = std::expected<OpenedSession, SessionError>;
        const auto failed = [](const QString& what) {
            return Result(std::unexpected(SessionError{
                QStringLiteral("GNOME's remote desktop service could not share the screen: %1").arg(what)}));
        };
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (target.windowID)
            co_return failed(QStringLiteral("it cannot share a single window."));

        // The monitor of the display, found again by its rectangle.
        const QDBusPendingCall stateCall = bus.asyncCall(currentStateCall(), 5000);
        const QDBusMessage state = co_await stateCall;
        const auto monitors = monitorsOf(state);
        if (!monitors)
            co_return failed(monitors.error());
        QString connector;
        // The exact comparison of doubles works because a frame listed earlier came from the same
        // calculation in monitorsOf. If the monitor has since been moved, rescaled or given
        // another mode, nothing matches and opening fails.
        for (const Monitor& monitor : *monitors)
            if (monitor.frame == target.frame)
                connector = monitor.connector;
        if (connector.isEmpty())
            co_return failed(QStringLiteral("that display isn't connected any more."));

        // Capturing the connection by reference is sound here because it lives in the coroutine's
        // frame, as the lambda does. A call left unanswered for 5 seconds comes back as an error
        // reply, so errorOf covers timeouts too.
        const auto call = [&bus](const QString& service, const QString& path, const QString& interface,
                                 const QString& method, const QVariantList& arguments) {
            auto message = QDBusMessage::createMethodCall(service, path, interface, method);
            message.setArguments(arguments);
            return bus.asyncCall(message, 5000);
        };
        const auto errorOf = [](const QDBusMessage& reply) {
            // Optional rather than a plain string, so that an error without a text still counts as
            // one.
            return reply.type() == QDBusMessage::ErrorMessage ? std::optional<QString>(reply.errorMessage()) : std::nullopt;
        };

        const QDBusPendingCall createCall = call(remoteDesktopService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                                 remoteDesktopService, QStringLiteral("CreateSession"), {});
        const QDBusMessage created = co_await createCall;
        if (auto error = errorOf(created))
            co_return failed(*error);
        const QString remoteDesktopPath = objectPathOf(created);
        // From here on, a failure stops the session again.
        auto stopSession = [bus, remoteDesktopPath]() mutable {
            bus.send(QDBusMessage::createMethodCall(remoteDesktopService, remoteDesktopPath, remoteDesktopSessionInterface,
                                                    QStringLiteral("Stop")));
        };

        const QVariantList idArguments{remoteDesktopSessionInterface, QStringLiteral("SessionId")};
        const QDBusPendingCall idCall = call(remoteDesktopService, remoteDesktopPath,
                                             QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                             idArguments);
        const QDBusMessage idReply = co_await idCall;
        if (auto error = errorOf(idReply)) {
            stopSession();
            co_return failed(*error);
        }
        // Properties.Get wraps its result in a variant, hence the second unwrapping. With no
        // argument in the reply this yields an empty string instead of failing.
        const QString sessionID = idReply.arguments().value(0).value<QDBusVariant>().variant().toString();

        QVariantMap castProperties;
        castProperties.insert(QStringLiteral("remote-desktop-session-id"), sessionID);
        const QVariantList castArguments{castProperties};
        const QDBusPendingCall castCall = call(screenCastService, QStringLiteral("/org/gnome/Mutter/ScreenCast"),
                                               screenCastService, QStringLiteral("CreateSession"), castArguments);
        const QDBusMessage cast = co_await castCall;
        if (auto error = errorOf(cast)) {
            stopSession();
            co_return failed(*error);
        }
        const QString screenCastPath = objectPathOf(cast);

        QVariantMap recordProperties;
        // Mutter's cursor modes: 1 embedded, 2 metadata.
        recordProperties.insert(QStringLiteral("cursor-mode"), m_cursor == CursorMode::metadata ? uint(2) : uint(1));
        const QVariantList recordArguments{connector, recordProperties};
        const QDBusPendingCall recordCall = call(screenCastService, screenCastPath, screenCastSessionInterface,
                                                 QStringLiteral("RecordMonitor"), recordArguments);
        const QDBusMessage recorded = co_await recordCall;
        if (auto error = errorOf(recorded)) {
            stopSession();
            co_return failed(*error);
        }
        const QString streamPath = objectPathOf(recorded);

        // The stream's node is announced once the session starts.
        auto catcher = std::make_unique<SignalCatcher>();
        // Connected before Start is called, since the announcement can arrive ahead of Start's own
        // reply. The path is known only from RecordMonitor, so it cannot be done earlier either.
        bus.connect(screenCastService, streamPath, screenCastStreamInterface, QStringLiteral("PipeWireStreamAdded"),
                    catcher.get(), SLOT(deliver(QDBusMessage)));
        const QDBusPendingCall startCall = call(remoteDesktopService, remoteDesktopPath, remoteDesktopSessionInterface,
                                                QStringLiteral("Start"), {});
        const QDBusMessage started = co_await startCall;
        if (auto error = errorOf(started)) {
            stopSession();
            co_return failed(*error);
        }
        // If the announcement came while Start was awaited, waiting for it now would run the full
        // 5 seconds for a signal already gone. The outcome of the wait itself is not looked at:
        // after a timeout the message is still empty, and the check below reports that.
        if (!catcher->message) {
            // (Named first: GCC 12 destroys a lambda written inside a co_await expression twice.)
            auto announced = qCoro(catcher.get(), &SignalCatcher::received, std::chrono::seconds(5));
            co_await announced;
        }
        const std::optional<QDBusMessage> added = catcher->message;
        bus.disconnect(screenCastService, streamPath, screenCastStreamInterface, QStringLiteral("PipeWireStreamAdded"),
                       catcher.get(), SLOT(deliver(QDBusMessage)));
        if (!added || added->arguments().isEmpty()) {
            stopSession();
            co_return failed(QStringLiteral("its stream did not start."));
        }
        const std::uint32_t node = added->arguments().front().toUInt();
        // Mutter makes the session's pointer when it is first used, and a seat that had none (a
        // desktop without a mouse) announces it to the programs only then: made now, the phone's
        // first touches are not lost on the way.
        auto warmUp = QDBusMessage::createMethodCall(remoteDesktopService, remoteDesktopPath, remoteDesktopSessionInterface,
                                                     QStringLiteral("NotifyPointerMotionRelative"));
        // A move by nothing leaves the pointer where it is. The values are written as doubles
        // because the method takes two of them; integers would give another signature.
        warmUp.setArguments({0.0, 0.0});
        bus.send(warmUp);
        qCDebug(lcScreen) << "Mutter session" << remoteDesktopPath << "shares" << connector << "as PipeWire node" << node;
        // From here on the session object is responsible for sending Stop, in its destructor, in
        // place of stopSession.
        co_return OpenedSession{makeSession<MutterSession>(bus, remoteDesktopPath, streamPath, node, target.frame, m_cursor)};
    }

private:
    const CursorMode m_cursor;
};

} // namespace

bool hasMutterServices()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // Comes first because without a connection there is no bus to ask for the names.
    if (!bus.isConnected())
        return false;
    const auto* names = bus.interface();
    // Asks whether the names have an owner now, without starting either service. A query that
    // fails gives false, so it counts as not there. The display configuration service is not part
    // of the test.
    return names->isServiceRegistered(screenCastService).value() && names->isServiceRegistered(remoteDesktopService).value();
}

// Makes no D-Bus call by itself; the services are first contacted when content is listed or a
// session is opened.
std::unique_ptr<RemoteDesktop> mutterRemoteDesktop(CursorMode cursor) { return std::make_unique<MutterRemoteDesktop>(cursor); }

} // namespace MacKivo::Wayland

#include "MutterRemoteDesktop.moc"
