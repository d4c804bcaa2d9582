#include "MacKivoAgent/platform/wayland/PortalRemoteDesktop.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/platform/wayland/WlrVirtualInput.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QThread>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace MacKivo::Wayland {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString screenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString restoreTokenKey = QStringLiteral("screenRestoreToken");

const QString consentText = QStringLiteral("Allow Nimbrel Agent to share the screen when your desktop asks, then try again.");
const QString noPortalText = QStringLiteral("This desktop offers no screen sharing to other programs: the desktop portal isn't running.");
const QString noRemoteDesktopText = QStringLiteral("This desktop's portal offers no remote desktop: the screen can't be shared with the pointer and keyboard.");
const QString noAnswerText = QStringLiteral("The desktop portal did not answer.");
const QString endedText = QStringLiteral("The desktop ended the screen-sharing session.");

// Portal device and source kinds, cursor modes and persistence.
constexpr uint keyboardAndPointer = 1 | 2;
constexpr uint monitorSources = 1;
constexpr uint embeddedCursor = 2;
constexpr uint metadataCursor = 4;
constexpr uint persistUntilRevoked = 2;

SessionError needsPermission() { return SessionError{consentText, true}; }

SessionError failure(const QString& what) { return SessionError{QStringLiteral("The desktop portal could not share the screen: %1").arg(what), false}; }

// The error for a call the portal refused: no portal at all, a portal without remote desktop, or
// its own message.
SessionError callError(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return SessionError{noPortalText, false};
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") || name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject"))
        return SessionError{noRemoteDesktopText, false};
    return failure(reply.errorMessage().isEmpty() ? name : reply.errorMessage());
}

// A handle token for a request or a session: unique within this process, as the portal needs it
// to be for one sender.
QString nextToken(const char* prefix)
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("nimbrel_%1%2").arg(QLatin1String(prefix)).arg(++counter);
}

// Where the portal puts the Request object of the call made with `token`.
QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

// A D-Bus (ii) structure inside a variant, as the portal describes positions and sizes.
std::optional<std::pair<int, int>> intPair(const QVariant& value)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::StructureType)
        return std::nullopt;
    int first = 0;
    int second = 0;
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return std::pair{first, second};
}

QSettings settingsAt(const QString& file) { return QSettings(file.isEmpty() ? Paths::settingsFile() : file, QSettings::IniFormat); }

// The rectangle all displays span, the source's frame included.
ScreenRect displayLayout(const ScreenRect& frame)
{
    QRectF bounds(frame.x, frame.y, frame.width, frame.height);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        for (const QScreen* screen : QGuiApplication::screens())
            bounds = bounds.united(QRectF(screen->geometry()));
    return ScreenRect{bounds.x(), bounds.y(), bounds.width(), bounds.height()};
}

ShareableContent screensNow()
{
    ShareableContent content;
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect geometry = screens[i]->geometry();
        const auto id = std::uint32_t(i + 1);
        content.displays.push_back({id, ScreenRect{double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height())}});
        if (screens[i] == QGuiApplication::primaryScreen())
            content.mainDisplayID = id;
    }
    return content;
}

} // namespace

// One stream of a started session, as the portal lists it.
struct PortalStream {
    std::uint32_t node = 0;
    std::optional<std::pair<int, int>> position;
    std::optional<std::pair<int, int>> size;
};

// The portal's answer to one request (its Response signal), listened for from before the call is
// made, so an answer that comes before the call's reply is not missed. Only the portal's own bus
// name is listened to. Answers on other paths are kept until the reply names the request's path (an
// older portal does not put it where the caller can predict).
class PortalRequest final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    struct Answer {
        uint response = 2;
        QVariantMap results;
    };

    PortalRequest(QDBusConnection bus, const QString& path) : m_bus(std::move(bus))
    {
        m_paths.append(path);
        m_bus.connect(portalService, QString(), requestInterface, QStringLiteral("Response"), this, SLOT(respond(uint, QVariantMap)));
    }

    // The request is (also) at `path`, as the call's reply says.
    void follow(const QString& path)
    {
        if (path.isEmpty() || m_paths.contains(path))
            return;
        m_paths.append(path);
        const auto early = m_early.find(path);
        if (early != m_early.end())
            settle(early->second);
    }

    // Ends the wait without an answer.
    void cancel()
    {
        if (m_done)
            return;
        m_done = true;
        emit done();
    }

    // The answer, or nothing when `limit` passed first (a negative limit waits as long as it
    // takes) or the wait was cancelled. The request must outlive the wait.
    QCoro::Task<std::optional<Answer>> answer(std::chrono::milliseconds limit)
    {
        if (!m_done)
            co_await qCoro(this, &PortalRequest::done, limit);
        co_return m_answer;
    }

signals:
    void done();

private slots:
    void respond(uint response, const QVariantMap& results)
    {
        const QString path = message().path();
        if (m_paths.contains(path))
            settle(Answer{response, results});
        else
            m_early.emplace(path, Answer{response, results});
    }

private:
    void settle(const Answer& answer)
    {
        if (m_done)
            return;
        m_answer = answer;
        m_done = true;
        emit done();
    }

    QDBusConnection m_bus;
    QStringList m_paths;
    std::map<QString, Answer> m_early;
    bool m_done = false;
    std::optional<Answer> m_answer;
};

class PortalSession final : public RemoteDesktopSession {
    Q_OBJECT
public:
    PortalSession(QDBusConnection bus, QString handle)
        : m_bus(std::move(bus)), m_handle(std::move(handle)),
          m_serviceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        // Closed carries a{sv} on newer portals and nothing on older ones: the slot takes neither.
        m_bus.connect(portalService, m_handle, sessionInterface, QStringLiteral("Closed"), this, SLOT(endedByPortal()));
        // A portal that left the bus, or was replaced, took its sessions with it.
        connect(&m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &PortalSession::endedByPortal);
    }

    ~PortalSession() override
    {
        if (m_closed)
            return;
        qCDebug(lcScreen) << "portal: closing session" << m_handle;
        // Only to the portal that holds the session: one that has left took it along, and the bus
        // must not start a new portal for it.
        QDBusMessage close = QDBusMessage::createMethodCall(portalService, m_handle, sessionInterface, QStringLiteral("Close"));
        close.setAutoStartService(false);
        m_bus.send(close);
    }

    const QString& handle() const { return m_handle; }
    bool isClosed() const { return m_closed; }
    void setStreams(std::vector<PortalStream> streams) { m_streams = std::move(streams); }
    bool hasStreams() const { return !m_streams.empty(); }
    void setRemote(QDBusUnixFileDescriptor remote) { m_remote = std::move(remote); }
    // Set before the session starts, and so before any capture reads it.
    void setCursorMode(CursorMode mode) { m_cursorMode = mode; }
    CursorMode cursorMode() const override { return m_cursorMode; }
    // A screen-cast session takes no input through the portal: it goes to the compositor's virtual
    // devices, or nowhere when there are none.
    void setVirtualInput(std::unique_ptr<WlrVirtualInput> input)
    {
        m_portalInput = false;
        m_virtualInput = std::move(input);
    }

    // Shares the stream at the target's origin, else the first one.
    void share(const CaptureStream::Target& target)
    {
        if (m_streams.empty())
            return;
        const PortalStream* chosen = &m_streams.front();
        for (const PortalStream& stream : m_streams) {
            if (stream.position && stream.position->first == target.frame.x && stream.position->second == target.frame.y) {
                chosen = &stream;
                break;
            }
        }
        m_node = chosen->node;
        m_frame = target.frame;
        if (chosen->position) {
            m_frame.x = chosen->position->first;
            m_frame.y = chosen->position->second;
        }
        if (chosen->size) {
            m_frame.width = chosen->size->first;
            m_frame.height = chosen->size->second;
        }
        qCDebug(lcScreen) << "portal: sharing node" << m_node << "at" << m_frame.x << m_frame.y << m_frame.width << m_frame.height;
    }

    int openPipeWireRemote() override
    {
        const int fd = m_remote.isValid() ? ::fcntl(m_remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
        if (fd < 0)
            qCDebug(lcScreen) << "portal: no PipeWire remote to hand out";
        return fd;
    }
    std::uint32_t node() const override { return m_node; }
    ScreenRect frame() const override { return m_frame; }

    void pointerMotion(double x, double y) override
    {
        if (m_virtualInput && !m_closed)
            return m_virtualInput->pointerMotion(m_frame.x + x, m_frame.y + y, displayLayout(m_frame));
        notify(QStringLiteral("NotifyPointerMotionAbsolute"), {QVariant::fromValue(uint(m_node)), x, y});
    }
    void pointerButton(int evdevCode, bool down) override
    {
        if (m_virtualInput && !m_closed)
            return m_virtualInput->pointerButton(evdevCode, down);
        notify(QStringLiteral("NotifyPointerButton"), {evdevCode, uint(down ? 1 : 0)});
    }
    void pointerAxisDiscrete(Axis axis, int steps) override
    {
        if (m_virtualInput && !m_closed)
            return m_virtualInput->pointerAxisDiscrete(int(axis), steps);
        notify(QStringLiteral("NotifyPointerAxisDiscrete"), {uint(axis), steps});
    }
    void keyboardKeysym(std::uint32_t keysym, bool down) override
    {
        if (m_virtualInput && !m_closed)
            return m_virtualInput->keyboardKeysym(keysym, down);
        notify(QStringLiteral("NotifyKeyboardKeysym"), {int(keysym), uint(down ? 1 : 0)});
    }
    bool typesAnyCharacter() const override { return m_virtualInput && m_virtualInput->hasKeyboard(); }

private slots:
    void endedByPortal()
    {
        if (m_closed)
            return;
        qCDebug(lcScreen) << "portal: session" << m_handle << "ended";
        m_closed = true;
        emit closed();
    }

private:
    // Input goes out one call at a time, each once the portal has answered the one before:
    // xdg-desktop-portal handles calls on threads of its own, so calls sent together can reach the
    // desktop out of order (KDE's saw a key's release before its press and kept Shift held).
    // Motion that has not gone out yet gives way to newer motion; past `maximumQueuedInput` waiting
    // calls (a portal that stopped answering) input is left out.
    void notify(const QString& method, const QVariantList& values)
    {
        if (m_closed || !m_portalInput)
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, remoteDesktopInterface, method);
        QVariantList arguments{QVariant::fromValue(QDBusObjectPath(m_handle)), QVariantMap()};
        arguments += values;
        call.setArguments(arguments);
        call.setAutoStartService(false); // (as Close: the session is the running portal's)
        const QLatin1String motion("NotifyPointerMotionAbsolute");
        if (method == motion && !m_inputQueue.empty() && m_inputQueue.back().member() == motion)
            m_inputQueue.back() = call;
        else if (m_inputQueue.size() >= maximumQueuedInput)
            qCDebug(lcScreen) << "portal: input waiting for the portal is full:" << method << "left out";
        else
            m_inputQueue.push_back(call);
        sendNextInput();
    }

    void sendNextInput()
    {
        if (m_inputInFlight || m_inputQueue.empty() || m_closed)
            return;
        auto* answer = new QDBusPendingCallWatcher(m_bus.asyncCall(m_inputQueue.front(), int(inputAnswerWait.count())), this);
        m_inputQueue.pop_front();
        m_inputInFlight = true;
        connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            m_inputInFlight = false;
            sendNextInput();
        });
    }

    static constexpr std::size_t maximumQueuedInput = 1000;
    static constexpr std::chrono::milliseconds inputAnswerWait{5000};

    QDBusConnection m_bus;
    QString m_handle;
    QDBusServiceWatcher m_serviceWatcher;
    bool m_closed = false;
    std::vector<PortalStream> m_streams;
    QDBusUnixFileDescriptor m_remote;
    std::uint32_t m_node = 0;
    ScreenRect m_frame;
    CursorMode m_cursorMode = CursorMode::embedded;
    bool m_portalInput = true;
    std::unique_ptr<WlrVirtualInput> m_virtualInput;
    // Input calls not sent yet, oldest first, and whether one is waiting for the portal's answer.
    std::deque<QDBusMessage> m_inputQueue;
    bool m_inputInFlight = false;
};

// A session the portal started. (In a struct: an awaited std::expected holding a shared_ptr itself
// does not compile with GCC 12.)
struct StartedSession {
    std::shared_ptr<PortalSession> session;
};

// One request for a started session, from CreateSession to the PipeWire remote. It settles when it
// is done, or earlier when the desktop's dialog has stayed open for the consent wait; it then runs
// on until it is done or cancelled.
class PortalRequestFlow final : public QObject {
    Q_OBJECT
public:
    explicit PortalRequestFlow(const PortalRemoteDesktop::Options& options) : m_options(options)
    {
        m_consentTimer.setSingleShot(true);
        m_consentTimer.setInterval(options.consentWait);
        connect(&m_consentTimer, &QTimer::timeout, this, [this] {
            qCDebug(lcScreen) << "portal: the desktop is still asking";
            m_overdue = true;
            emit settled();
        });
    }

    bool isDone() const { return m_result.has_value(); }
    bool isSettled() const { return isDone() || m_overdue; }
    // Whether the user has allowed the session (it may still be getting ready).
    bool isAllowed() const { return m_allowed; }
    // Whether open() gave up waiting for this request.
    bool inBackground = false;

    // The outcome; the session is handed over once.
    std::expected<StartedSession, SessionError> take()
    {
        auto result = std::move(*m_result);
        m_result = std::unexpected(SessionError{endedText, false});
        return result;
    }

    // Ends the request: a pending wait is cut short and the session closed.
    void cancel()
    {
        m_cancelled = true;
        if (m_request)
            m_request->cancel();
    }

    static QCoro::Task<> run(std::shared_ptr<PortalRequestFlow> flow)
    {
        auto result = co_await flow->establish();
        flow->m_consentTimer.stop();
        // A session that was not handed over closes now.
        flow->m_session.reset();
        if (flow->m_cancelled && result)
            result = std::unexpected(SessionError{endedText, false});
        if (!result)
            qCDebug(lcScreen) << "portal: no session:" << result.error().text;
        flow->m_result = std::move(result);
        emit flow->settled();
        emit flow->finished(flow.get());
    }

signals:
    void settled();
    void finished(PortalRequestFlow* flow);

private:
    using Outcome = std::expected<StartedSession, SessionError>;

    QCoro::Task<Outcome> establish()
    {
        QSettings settings = settingsAt(m_options.settingsFile);
        const QString restoreToken = settings.value(restoreTokenKey).toString();

        // A portal that takes no input (xdg-desktop-portal-wlr offers no remote desktop) shares the
        // screen through a screen-cast session alone; input then goes to the compositor's virtual
        // pointer and keyboard.
        const bool remoteDesktop = co_await offersRemoteDesktop();
        if (m_cancelled)
            co_return std::unexpected(SessionError{endedText, false});
        const QString& kind = remoteDesktop ? remoteDesktopInterface : screenCastInterface;
        qCDebug(lcScreen) << "portal:" << (remoteDesktop ? "a remote-desktop session" : "a screen-cast session (no remote desktop offered)");

        QVariantMap sessionOptions{{QStringLiteral("session_handle_token"), nextToken("session")}};
        const QVariantList noArguments;
        auto created = co_await request(kind, QStringLiteral("CreateSession"), noArguments, sessionOptions, m_options.answerWait);
        if (!created)
            co_return std::unexpected(created.error());
        // A string in the documented form, an object path in some older portals.
        const QVariant handleValue = created->value(QStringLiteral("session_handle"));
        const QString handle = handleValue.metaType() == QMetaType::fromType<QDBusObjectPath>() ? handleValue.value<QDBusObjectPath>().path()
                                                                                                : handleValue.toString();
        if (handle.isEmpty())
            co_return std::unexpected(failure(QStringLiteral("it gave no session")));
        qCDebug(lcScreen) << "portal: session" << handle;
        // From here on, dropping the session closes it on the portal's side too.
        m_session = makeSession<PortalSession>(m_options.bus, handle);
        connect(m_session.get(), &RemoteDesktopSession::closed, this, [this] {
            if (m_request)
                m_request->cancel();
        });
        const QVariantList onSession{QVariant::fromValue(QDBusObjectPath(handle))};

        // The consent persists with the devices of a remote-desktop session, else with the sources.
        QVariantMap persistence{{QStringLiteral("persist_mode"), persistUntilRevoked}};
        if (!restoreToken.isEmpty())
            persistence.insert(QStringLiteral("restore_token"), restoreToken);
        qCDebug(lcScreen) << "portal: selecting" << (remoteDesktop ? "devices" : "sources") << (restoreToken.isEmpty() ? "without" : "with") << "a restore token";
        if (remoteDesktop) {
            QVariantMap devices = persistence;
            devices.insert(QStringLiteral("types"), keyboardAndPointer);
            auto devicesChosen = co_await request(remoteDesktopInterface, QStringLiteral("SelectDevices"), onSession, devices, m_options.answerWait);
            if (!devicesChosen)
                co_return std::unexpected(devicesChosen.error());
        }

        QVariantMap sources = remoteDesktop ? QVariantMap() : persistence;
        sources.insert(QStringLiteral("types"), monitorSources);
        sources.insert(QStringLiteral("multiple"), true);
        const auto cursorModes = co_await availableCursorModes();
        if (m_cancelled)
            co_return std::unexpected(SessionError{endedText, false});
        // The pointer beside the pictures where the portal offers it (the capture draws it), else in them.
        if (cursorModes & metadataCursor) {
            sources.insert(QStringLiteral("cursor_mode"), metadataCursor);
            m_session->setCursorMode(CursorMode::metadata);
        } else if (cursorModes & embeddedCursor) {
            sources.insert(QStringLiteral("cursor_mode"), embeddedCursor);
        }
        auto sourcesChosen = co_await request(screenCastInterface, QStringLiteral("SelectSources"), onSession, sources, m_options.answerWait);
        if (!sourcesChosen)
            co_return std::unexpected(sourcesChosen.error());

        // The dialog, unless the restore token spares it: as long as the user takes.
        const QVariantList startArguments{QVariant::fromValue(QDBusObjectPath(handle)), QString()};
        const QVariantMap startOptions;
        const std::chrono::milliseconds noLimit{-1};
        auto started = co_await request(kind, QStringLiteral("Start"), startArguments, startOptions, noLimit);
        if (!started)
            co_return std::unexpected(started.error().text == endedText ? needsPermission() : started.error());
        m_allowed = true;

        // A token is good for one start: the new one replaces it (or its absence removes it).
        const QString newToken = started->value(QStringLiteral("restore_token")).toString();
        QSettings saved = settingsAt(m_options.settingsFile);
        if (newToken.isEmpty())
            saved.remove(restoreTokenKey);
        else
            saved.setValue(restoreTokenKey, newToken);
        saved.sync();

        std::vector<PortalStream> streams;
        const QVariant streamsValue = started->value(QStringLiteral("streams"));
        if (streamsValue.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const QDBusArgument argument = streamsValue.value<QDBusArgument>();
            argument.beginArray();
            while (!argument.atEnd()) {
                PortalStream stream;
                uint node = 0;
                QVariantMap properties;
                argument.beginStructure();
                argument >> node >> properties;
                argument.endStructure();
                stream.node = node;
                stream.position = intPair(properties.value(QStringLiteral("position")));
                stream.size = intPair(properties.value(QStringLiteral("size")));
                streams.push_back(stream);
            }
            argument.endArray();
        }
        if (streams.empty())
            co_return std::unexpected(failure(QStringLiteral("it shared no screen")));
        m_session->setStreams(std::move(streams));

        QDBusMessage remoteCall = QDBusMessage::createMethodCall(portalService, portalPath, screenCastInterface, QStringLiteral("OpenPipeWireRemote"));
        remoteCall.setArguments({QVariant::fromValue(QDBusObjectPath(handle)), QVariantMap()});
        QDBusPendingCall pendingRemote = m_options.bus.asyncCall(remoteCall, int(m_options.answerWait.count()));
        const QDBusMessage remote = co_await pendingRemote;
        if (m_cancelled || m_session->isClosed())
            co_return std::unexpected(SessionError{endedText, false});
        if (remote.type() != QDBusMessage::ReplyMessage)
            co_return std::unexpected(callError(remote));
        const auto descriptor = remote.arguments().value(0).value<QDBusUnixFileDescriptor>();
        if (!descriptor.isValid())
            co_return std::unexpected(failure(QStringLiteral("it gave no PipeWire remote")));
        m_session->setRemote(descriptor);
        if (!remoteDesktop) {
            // The stream works without them: without virtual devices input is left out (and said so).
            auto connecting = WlrVirtualInput::connect(m_options.compositorWait);
            auto input = co_await connecting;
            if (m_cancelled || m_session->isClosed())
                co_return std::unexpected(SessionError{endedText, false});
            m_session->setVirtualInput(std::move(input));
        }
        co_return StartedSession{std::move(m_session)};
    }

    // Whether the portal takes keyboard and pointer input (its RemoteDesktop interface is there and
    // offers both).
    QCoro::Task<bool> offersRemoteDesktop()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call.setArguments({remoteDesktopInterface, QStringLiteral("AvailableDeviceTypes")});
        QDBusPendingCall pending = m_options.bus.asyncCall(call, int(m_options.answerWait.count()));
        const QDBusMessage reply = co_await pending;
        if (reply.type() != QDBusMessage::ReplyMessage)
            co_return false;
        co_return (reply.arguments().value(0).value<QDBusVariant>().variant().toUInt() & keyboardAndPointer) == keyboardAndPointer;
    }

    // The cursor modes the portal's screen cast offers (0 when it does not say).
    QCoro::Task<uint> availableCursorModes()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call.setArguments({screenCastInterface, QStringLiteral("AvailableCursorModes")});
        QDBusPendingCall pending = m_options.bus.asyncCall(call, int(m_options.answerWait.count()));
        const QDBusMessage reply = co_await pending;
        if (reply.type() != QDBusMessage::ReplyMessage)
            co_return 0u;
        co_return reply.arguments().value(0).value<QDBusVariant>().variant().toUInt();
    }

    // Calls a portal method that answers through a Request (`options` gets its handle token) and
    // waits for the answer: its results when the user and the portal went along with it.
    QCoro::Task<std::expected<QVariantMap, SessionError>> request(const QString& interface, const QString& method, QVariantList arguments,
                                                                  QVariantMap options, std::chrono::milliseconds limit)
    {
        if (m_cancelled || (m_session && m_session->isClosed()))
            co_return std::unexpected(SessionError{endedText, false});
        const QString token = nextToken("request");
        options.insert(QStringLiteral("handle_token"), token);
        arguments.append(options);
        // Listening before the call: the answer may come before the call's reply is read.
        PortalRequest answerWatch(m_options.bus, requestPath(m_options.bus, token));
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
        call.setArguments(arguments);
        QDBusPendingCall pending = m_options.bus.asyncCall(call, int(m_options.answerWait.count()));
        const QDBusMessage reply = co_await pending;
        if (m_cancelled || (m_session && m_session->isClosed()))
            co_return std::unexpected(SessionError{endedText, false});
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qCDebug(lcScreen) << "portal:" << method << "failed:" << reply.errorName() << reply.errorMessage();
            co_return std::unexpected(callError(reply));
        }
        answerWatch.follow(reply.arguments().value(0).value<QDBusObjectPath>().path());

        m_request = &answerWatch;
        const bool asksUser = method == QLatin1String("Start");
        if (asksUser)
            m_consentTimer.start();
        const auto answer = co_await answerWatch.answer(limit);
        m_request = nullptr;
        if (asksUser)
            m_consentTimer.stop();
        if (m_cancelled || (m_session && m_session->isClosed()))
            co_return std::unexpected(SessionError{endedText, false});
        if (!answer) {
            qCDebug(lcScreen) << "portal:" << method << "unanswered";
            co_return std::unexpected(SessionError{noAnswerText, false});
        }
        qCDebug(lcScreen) << "portal:" << method << "answered" << answer->response;
        // 1: the user said no; 2: anything else. A start that did not happen is the user's to retry.
        if (answer->response == 1 || (asksUser && answer->response != 0))
            co_return std::unexpected(needsPermission());
        if (answer->response != 0)
            co_return std::unexpected(failure(QStringLiteral("%1 was refused").arg(method)));
        co_return answer->results;
    }

    PortalRemoteDesktop::Options m_options;
    QTimer m_consentTimer;
    bool m_overdue = false;
    bool m_allowed = false;
    bool m_cancelled = false;
    PortalRequest* m_request = nullptr;
    std::shared_ptr<PortalSession> m_session;
    std::optional<Outcome> m_result;
};

PortalRemoteDesktop::PortalRemoteDesktop() : PortalRemoteDesktop(Options{}) {}

PortalRemoteDesktop::PortalRemoteDesktop(Options options) : m_options(std::move(options))
{
    m_grantedExpiry.setSingleShot(true);
    connect(&m_grantedExpiry, &QTimer::timeout, this, [this] {
        qCDebug(lcScreen) << "portal: the session allowed earlier was not used";
        dropGranted();
    });
}

PortalRemoteDesktop::~PortalRemoteDesktop()
{
    if (m_pending) {
        disconnect(m_pending.get(), nullptr, this, nullptr);
        m_pending->cancel();
    }
}

QString PortalRemoteDesktop::name() const { return QStringLiteral("desktop portal"); }

std::expected<ShareableContent, ScreenPlatformError> PortalRemoteDesktop::shareableContent()
{
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) {
        ScreenPlatformError error;
        error.description = "The displays are unknown: the agent is not running on the desktop.";
        return std::unexpected(error);
    }
    if (QThread::currentThread() == application->thread())
        return screensNow();
    // Another thread asks the main thread with a queued call and waits a bounded time for the
    // answer: a main loop that no longer runs (the agent exiting) must not hold it for ever.
    struct Answer {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<ShareableContent> content;
    };
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(application, [answer] {
        ShareableContent content = screensNow();
        const std::lock_guard guard(answer->lock);
        answer->content = std::move(content);
        answer->ready.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock guard(answer->lock);
    if (!answer->ready.wait_for(guard, mainThreadPatience, [&answer] { return answer->content.has_value(); })) {
        ScreenPlatformError error;
        error.description = "The displays are unknown: the agent's main thread did not answer.";
        return std::unexpected(error);
    }
    return std::move(*answer->content);
}

QCoro::Task<std::expected<OpenedSession, SessionError>> PortalRemoteDesktop::open(CaptureStream::Target target)
{
    QPointer<PortalRemoteDesktop> self(this);
    // Allowed a moment ago, while open() had stopped waiting: the session is nearly ready.
    if (m_pending && m_pending->inBackground && m_pending->isAllowed() && !m_pending->isDone()) {
        const std::shared_ptr<PortalRequestFlow> flow = m_pending;
        co_await qCoro(flow.get(), &PortalRequestFlow::finished);
        if (!self)
            co_return std::unexpected(SessionError{endedText, false});
    }
    if (m_granted && !m_granted->isClosed()) {
        qCDebug(lcScreen) << "portal: using the session allowed earlier";
        std::shared_ptr<PortalSession> session = std::move(m_granted);
        m_grantedExpiry.stop();
        session->share(target);
        co_return OpenedSession{std::move(session)};
    }
    dropGranted();
    // The desktop is asking already: no second dialog.
    if (m_pending)
        co_return std::unexpected(needsPermission());

    auto flow = std::shared_ptr<PortalRequestFlow>(new PortalRequestFlow(m_options), [](PortalRequestFlow* flow) { flow->deleteLater(); });
    m_pending = flow;
    connect(flow.get(), &PortalRequestFlow::finished, this, &PortalRemoteDesktop::requestFinished);
    PortalRequestFlow::run(flow);

    if (!flow->isSettled())
        co_await qCoro(flow.get(), &PortalRequestFlow::settled);
    if (!self)
        co_return std::unexpected(SessionError{endedText, false});
    if (!flow->isDone()) {
        // The dialog stays open: the request runs on for the next open().
        flow->inBackground = true;
        co_return std::unexpected(needsPermission());
    }
    if (m_pending == flow)
        m_pending.reset();
    auto result = flow->take();
    if (!result)
        co_return std::unexpected(result.error());
    result->session->share(target);
    co_return OpenedSession{std::move(result->session)};
}

void PortalRemoteDesktop::requestFinished(PortalRequestFlow* flow)
{
    if (m_pending.get() != flow || !flow->inBackground)
        return;
    const std::shared_ptr<PortalRequestFlow> finished = std::move(m_pending);
    auto result = finished->take();
    if (!result)
        return;
    qCDebug(lcScreen) << "portal: the desktop allowed the session; kept for the next request";
    dropGranted();
    m_granted = std::move(result->session);
    connect(m_granted.get(), &RemoteDesktopSession::closed, this, [this] {
        if (m_granted && m_granted->isClosed())
            dropGranted();
    });
    m_grantedExpiry.start(m_options.keepGranted);
}

void PortalRemoteDesktop::dropGranted()
{
    m_grantedExpiry.stop();
    if (m_granted)
        disconnect(m_granted.get(), nullptr, this, nullptr);
    m_granted.reset();
}

std::unique_ptr<RemoteDesktop> portalRemoteDesktop() { return std::make_unique<PortalRemoteDesktop>(); }

} // namespace MacKivo::Wayland

#include "PortalRemoteDesktop.moc"
