/*
 * Answers portal calls inside the test process: handleMessage() receives what is sent to the
 * portal's path or below it and routes it by interface and member. A session step is checked
 * against its entry in m_sessions, recorded for the test, and answered twice, first by a reply
 * with the request path and later by a Response signal with the result. The expected order is
 * CreateSession, the Select calls, Start, then OpenPipeWireRemote or the Notify calls. Responses
 * leave through timers, so the thread's event loop has to run between steps. Tests set the public
 * fields beforehand and read the records afterwards.
 */
#pragma once
// A desktop portal for tests: org.freedesktop.portal.Desktop on a bus connection of its own (so its
// callers are other peers, as with the real portal), with the RemoteDesktop and ScreenCast
// interfaces, their Request objects and Sessions. Without RemoteDesktop (as with wlroots'
// portal backend) sessions are ScreenCast's own, which persist through SelectSources. It checks what it is sent the way the portal does
// (argument types, the order of the steps, the session's owner), plays the user's part in the start
// dialog as the test says, and records what it received.
//
// Restore tokens: a start asks the user unless the session's SelectDevices (a screen-cast session's
// SelectSources) brought a token this portal handed out and has not seen used yet; every granted
// start hands out a new token.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QPoint>
#include <QSize>
#include <QTimer>
#include <QUuid>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace PortalTest {

// The wire forms of a stream description: (ii) and (ua{sv}).
struct IntPair {
    int first = 0;
    int second = 0;
};
struct StreamEntry {
    uint node = 0;
    QVariantMap properties;
};

// The structure markers make this one (ii) value; without them two separate integers would be
// written.
inline QDBusArgument& operator<<(QDBusArgument& argument, const IntPair& pair)
{
    argument.beginStructure();
    argument << pair.first << pair.second;
    argument.endStructure();
    return argument;
}
// Reads the fields in the order the writer put them. Qt needs both directions before the type can
// be registered for D-Bus.
inline const QDBusArgument& operator>>(const QDBusArgument& argument, IntPair& pair)
{
    argument.beginStructure();
    argument >> pair.first >> pair.second;
    argument.endStructure();
    return argument;
}
inline QDBusArgument& operator<<(QDBusArgument& argument, const StreamEntry& entry)
{
    argument.beginStructure();
    // A QVariantMap is written as a{sv}, which gives the whole structure the signature (ua{sv}).
    argument << entry.node << entry.properties;
    argument.endStructure();
    return argument;
}
inline const QDBusArgument& operator>>(const QDBusArgument& argument, StreamEntry& entry)
{
    argument.beginStructure();
    argument >> entry.node >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace PortalTest

// The macro specialises a Qt template and has to stand at global scope, so the namespace is closed
// here and reopened below. It must also come before the first QVariant::fromValue with these
// types.
Q_DECLARE_METATYPE(PortalTest::IntPair)
Q_DECLARE_METATYPE(PortalTest::StreamEntry)

namespace PortalTest {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
// Request and session paths are built below this path, so registering it with its sub-paths covers
// them too.
inline const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Requests and sessions exist as paths and map entries only. No QObject is made for them, because
// a virtual object receives the calls for its whole subtree.
class StandInPortal final : public QDBusVirtualObject {
public:
    // What the user does with the start dialog.
    enum class Consent {
        grant,      // allows at once
        grantLater, // allows after `consentDelay`
        refuse,     // cancels (response 1)
        fail,       // the dialog fails (response 2)
        wait,       // nothing until answerStart()
    };
    struct Stream {
        // Handed to the caller as the stream's node id; position and size travel beside it as (ii)
        // properties.
        uint node = 0;
        QPoint position;
        QSize size;
    };
    // A method call as received: the member, its D-Bus signature and its arguments.
    struct Call {
        QString member;
        QString signature;
        // For entries in `inputs` the session handle and the options are left out, so a call with
        // (session, options, 3.0, 4.0) is kept as 3.0, 4.0.
        QVariantList arguments;
    };

    // --- what the test sets
    Consent consent = Consent::grant;
    std::chrono::milliseconds consentDelay{200};
    // Each entry becomes one stream in a granted Start's result. An empty list still grants the
    // start, with no streams.
    std::vector<Stream> streams{{42, {0, 0}, {1920, 1080}}};
    // Reported as AvailableCursorModes and also enforced: selectSources() refuses a mode outside
    // this mask.
    uint cursorModes = 1 | 2; // hidden | embedded
    // When false, calls on the interface get UnknownMethod and its properties are missing.
    bool offersRemoteDesktop = true;
    uint deviceTypes = 1 | 2 | 4; // keyboard | pointer | touchscreen
    bool offersScreenCast = true;
    // Request objects named otherwise than the caller could predict (as older portals did).
    bool renamesRequests = false;
    // Methods whose request the portal itself answers with 2 (failure).
    QStringList failingRequests;
    // The PipeWire remote handed out by OpenPipeWireRemote: a descriptor the portal owns and closes
    // once sent. By default one end of a new socket pair, the other kept in `remotePeers`.
    std::function<int()> pipeWireRemote;

    // --- what it received
    QList<QVariantMap> deviceOptions;   // per SelectDevices
    // Added only once the options have passed the checks, so a rejected call leaves no entry. The
    // same holds for `deviceOptions`.
    QList<QVariantMap> sourceOptions;   // per SelectSources
    QStringList sessions;               // session handles, in order of creation
    QStringList sessionInterfaces;      // ...and the interface each was created on
    // Counts starts that came in the right order. The difference from `dialogs` is the number of
    // starts settled by a restore token.
    int starts = 0;                     // Start calls
    int dialogs = 0;                    // ...of which asked the user
    QList<Call> inputs;                 // accepted Notify* calls
    // Closes asked for by a caller; closeSession() does not add to this list.
    QStringList closedSessions;         // Session.Close calls
    // The destructor closes these, so a test may read and write them but must not close them
    // itself.
    std::vector<int> remotePeers;       // our ends of the default PipeWire remotes

    // The random name gives each instance a bus connection of its own, even with several in one
    // process, instead of Qt's shared session connection.
    StandInPortal()
        : m_connectionName(QStringLiteral("stand-in-portal-") + QUuid::createUuid().toString(QUuid::Id128)),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName))
    {
        // The types have to be registered before the first message carries them. The list type is
        // registered after its element and travels as a(ua{sv}).
        qDBusRegisterMetaType<IntPair>();
        qDBusRegisterMetaType<StreamEntry>();
        qDBusRegisterMetaType<QList<StreamEntry>>();
        // The object is registered before the service name, so a client that sees the name appear
        // can call it at once. The first step that fails leaves the later ones undone and
        // isRegistered() false.
        m_registered = m_bus.isConnected() && m_bus.registerVirtualObject(objectPath, this, QDBusConnection::SubPath)
                       && m_bus.registerService(service);
    }
    ~StandInPortal() override
    {
        // The name goes first, so clients see the service leave before its object is taken down.
        m_bus.unregisterService(service);
        m_bus.unregisterObject(objectPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(m_connectionName);
        for (int fd : remotePeers)
            ::close(fd);
    }
    // The object owns its bus connection and the descriptors in `remotePeers`; a copy would
    // release both a second time.
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    // False also when there is no session bus to connect to, so a test should check this before it
    // relies on the portal.
    bool isRegistered() const { return m_registered; }
    // Whether a start is waiting for answerStart().
    bool startPending() const { return m_pendingStart.has_value(); }
    // The user answers the dialog of a start left waiting (0: allowed, 1: cancelled, 2: failed).
    void answerStart(uint response)
    {
        // The exchange empties the slot before the start is finished, so a second answer, or one
        // with no start waiting, does nothing.
        if (auto pending = std::exchange(m_pendingStart, std::nullopt))
            finishStart(pending->first, pending->second, response);
    }
    // The portal ends a session on its own.
    void closeSession(const QString& handle)
    {
        // Marked before the signal goes out, so that calls made in response to it already find the
        // session closed.
        m_sessions[handle].closed = true;
        QDBusMessage closed = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
        closed << QVariantMap();
        m_bus.send(closed);
    }
    // The portal leaves the bus (it stopped, or crashed).
    void leaveBus()
    {
        // Only the name is given up. The connection, the object and the sessions stay, but callers
        // that use the well-known name no longer reach them.
        m_bus.unregisterService(service);
        m_registered = false;
    }

    QString introspect(const QString&) const override { return {}; }

    // True means the message has been answered, with a result or an error; false hands it back to
    // QtDBus. Properties and the two Close methods are handled before the path check, because
    // Close is sent to a session's or request's own path.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        if (interface == QLatin1String("org.freedesktop.DBus.Properties"))
            return properties(message);
        if (interface == QLatin1String("org.freedesktop.portal.Session") && member == QLatin1String("Close")) {
            // Close takes no arguments: the path it is called on is the session handle.
            closedSessions.append(message.path());
            m_sessions[message.path()].closed = true;
            return reply(message, {});
        }
        // Only acknowledged: a Response already scheduled is still sent, and a start left waiting
        // stays pending.
        if (interface == QLatin1String("org.freedesktop.portal.Request") && member == QLatin1String("Close"))
            return reply(message, {});
        // The remaining methods belong to the portal object itself, not to the paths below it.
        if (message.path() != objectPath)
            return false;
        // An interface that is switched off falls through to UnknownMethod at the end, which is
        // how a caller learns that it is absent.
        if (interface == QLatin1String("org.freedesktop.portal.RemoteDesktop") && offersRemoteDesktop) {
            if (member == QLatin1String("CreateSession"))
                return createSession(message);
            if (member == QLatin1String("SelectDevices"))
                return selectDevices(message);
            if (member == QLatin1String("Start"))
                return start(message);
            // Any member with this prefix is accepted, so a new kind of input needs no change
            // here; the test judges the recorded name, signature and arguments.
            if (member.startsWith(QLatin1String("Notify")))
                return notify(message);
        }
        // CreateSession and Start share their handlers with RemoteDesktop; those look at the
        // message's interface to tell the two apart.
        if (interface == QLatin1String("org.freedesktop.portal.ScreenCast") && offersScreenCast) {
            if (member == QLatin1String("CreateSession"))
                return createSession(message);
            if (member == QLatin1String("Start"))
                return start(message);
            if (member == QLatin1String("SelectSources"))
                return selectSources(message);
            if (member == QLatin1String("OpenPipeWireRemote"))
                return openPipeWireRemote(message);
        }
        return error(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("No such method"));
    }

private:
    // Entries are kept after closing, so a late call with an old handle is refused by the `closed`
    // flag.
    struct Session {
        // The creator's unique bus name. Other peers cannot use the session, even if they know its
        // handle.
        QString owner;
        bool screenCastOnly = false;
        bool devicesSelected = false;
        bool sourcesSelected = false;
        // The token as the caller gave it; whether it is still valid is decided in start().
        QString restoreToken;
        bool started = false;
        bool closed = false;
    };

    // Returns true so that a handler can end with it and have handleMessage() report the message
    // as answered. error() does the same.
    bool reply(const QDBusMessage& message, const QVariantList& values)
    {
        m_bus.send(message.createReply(values));
        return true;
    }
    bool error(const QDBusMessage& message, const QString& name, const QString& text)
    {
        m_bus.send(message.createErrorReply(name, text));
        return true;
    }
    bool invalid(const QDBusMessage& message, const QString& text)
    {
        return error(message, QStringLiteral("org.freedesktop.portal.Error.InvalidArgument"), text);
    }

    // The options' values must have the portal's types.
    static bool typed(const QVariantMap& options, const std::map<QString, QMetaType>& types, QString* wrong)
    {
        for (auto it = options.begin(); it != options.end(); ++it) {
            const auto type = types.find(it.key());
            // Keys that are not in the table pass unchecked. For example, `types` sent as a signed
            // int does not match uint, so the call fails with "types" as the error text.
            if (type != types.end() && it.value().metaType() != type->second) {
                *wrong = it.key();
                return false;
            }
        }
        return true;
    }

    // The caller's unique name in the form used in paths: the leading colon is dropped and dots
    // become underscores, so ":1.42" gives "1_42".
    static QString senderPart(const QDBusMessage& message)
    {
        QString sender = message.service().mid(1);
        return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    }

    // The Request object for a call: its path is the answer to the call, its Response follows.
    QString requestFor(const QDBusMessage& message, const QVariantMap& options)
    {
        // With handle_token "abc" from ":1.42" the path ends in /request/1_42/abc, which the
        // caller can subscribe to in advance. With renamesRequests it ends in
        // /request/1_42/renamed1, and the caller has to take the path from the reply.
        const QString token = renamesRequests ? QStringLiteral("renamed%1").arg(++m_renamed) : options.value(QStringLiteral("handle_token")).toString();
        const QString path = objectPath + QStringLiteral("/request/") + senderPart(message) + QLatin1Char('/') + token;
        reply(message, {QVariant::fromValue(QDBusObjectPath(path))});
        return path;
    }
    // Even with no delay the signal waits for the event loop, so it leaves after the reply that
    // names its path. The lambda holds copies, as the arguments may be gone by then, and using
    // `this` as the timer's context drops the signal if the portal is destroyed first.
    void respond(const QDBusMessage& message, const QString& path, uint response, const QVariantMap& results, std::chrono::milliseconds delay = {})
    {
        const QString destination = message.service();
        QTimer::singleShot(delay, this, [this, destination, path, response, results] {
            QDBusMessage signal = QDBusMessage::createTargetedSignal(destination, path, QStringLiteral("org.freedesktop.portal.Request"),
                                                                     QStringLiteral("Response"));
            signal << response << results;
            m_bus.send(signal);
        });
    }
    // A failure made this way arrives in the Response, not as a D-Bus error, and the call is still
    // recorded. Start is not governed by it; its response comes from `consent` or a token.
    uint outcome(const QString& method) const { return failingRequests.contains(method) ? 2 : 0; }

    // The caller's live session named by the first argument, or nullptr.
    Session* sessionOf(const QDBusMessage& message)
    {
        // value(0) gives an invalid variant when there are no arguments. That turns into an empty
        // path, which matches no session.
        const QString handle = message.arguments().value(0).value<QDBusObjectPath>().path();
        const auto found = m_sessions.find(handle);
        if (found == m_sessions.end() || found->second.owner != message.service() || found->second.closed)
            return nullptr;
        // The pointer stays valid while other sessions are added, since a std::map does not move
        // its elements and none are erased here.
        return &found->second;
    }

    bool properties(const QDBusMessage& message)
    {
        // Both Get and GetAll name the interface first. One that is unknown or switched off leaves
        // the map empty, so GetAll returns nothing and Get fails.
        const QString interface = message.arguments().value(0).toString();
        QVariantMap values;
        if (interface == QLatin1String("org.freedesktop.portal.ScreenCast") && offersScreenCast)
            values = {{QStringLiteral("AvailableSourceTypes"), uint(1 | 2)},
                      {QStringLiteral("AvailableCursorModes"), cursorModes},
                      {QStringLiteral("version"), uint(4)}};
        else if (interface == QLatin1String("org.freedesktop.portal.RemoteDesktop") && offersRemoteDesktop)
            values = {{QStringLiteral("AvailableDeviceTypes"), deviceTypes}, {QStringLiteral("version"), uint(2)}};
        if (message.member() == QLatin1String("GetAll"))
            return reply(message, {values});
        const QString name = message.arguments().value(1).toString();
        if (message.member() != QLatin1String("Get") || !values.contains(name))
            return error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), QStringLiteral("No such property"));
        // Get returns a single variant (v), hence the QDBusVariant wrapper.
        return reply(message, {QVariant::fromValue(QDBusVariant(values.value(name)))});
    }

    bool createSession(const QDBusMessage& message)
    {
        if (message.signature() != QLatin1String("a{sv}"))
            return invalid(message, QStringLiteral("CreateSession takes a{sv}"));
        // QtDBus may deliver a map still packed in a QDBusArgument; qdbus_cast unpacks it and also
        // takes a plain map.
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(0));
        QString wrong;
        const auto string = QMetaType::fromType<QString>();
        if (!typed(options, {{QStringLiteral("handle_token"), string}, {QStringLiteral("session_handle_token"), string}}, &wrong))
            return invalid(message, wrong);
        // Token "s1" from ":1.42" gives a handle ending in /session/1_42/s1.
        const QString handle = objectPath + QStringLiteral("/session/") + senderPart(message) + QLatin1Char('/')
                               + options.value(QStringLiteral("session_handle_token")).toString();
        m_sessions[handle].owner = message.service();
        // Fixes the kind for the session's life: it decides which Start is accepted, whether
        // SelectDevices is allowed, and which call may bring a restore token.
        m_sessions[handle].screenCastOnly = message.interface() == QLatin1String("org.freedesktop.portal.ScreenCast");
        sessions.append(handle);
        sessionInterfaces.append(message.interface());
        const QString path = requestFor(message, options);
        // The handle is sent as a string (s) here, whereas later calls pass it as an object path
        // (o).
        respond(message, path, outcome(QStringLiteral("CreateSession")), {{QStringLiteral("session_handle"), handle}});
        return true;
    }

    bool selectDevices(const QDBusMessage& message)
    {
        Session* session = sessionOf(message);
        // sessionOf() reads only the first argument; the signature check makes sure that an
        // options map follows it and nothing else.
        if (!session || session->screenCastOnly || message.signature() != QLatin1String("oa{sv}"))
            return invalid(message, QStringLiteral("SelectDevices: no such session"));
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(1));
        QString wrong;
        const auto uintType = QMetaType::fromType<uint>();
        if (!typed(options, {{QStringLiteral("types"), uintType}, {QStringLiteral("persist_mode"), uintType},
                             {QStringLiteral("restore_token"), QMetaType::fromType<QString>()}}, &wrong))
            return invalid(message, wrong);
        deviceOptions.append(options);
        session->devicesSelected = true;
        // Each SelectDevices call replaces the token of an earlier one.
        session->restoreToken = options.value(QStringLiteral("restore_token")).toString();
        const QString path = requestFor(message, options);
        respond(message, path, outcome(QStringLiteral("SelectDevices")), {});
        return true;
    }

    bool selectSources(const QDBusMessage& message)
    {
        Session* session = sessionOf(message);
        if (!session || message.signature() != QLatin1String("oa{sv}"))
            return invalid(message, QStringLiteral("SelectSources: no such session"));
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(1));
        QString wrong;
        const auto uintType = QMetaType::fromType<uint>();
        if (!typed(options, {{QStringLiteral("types"), uintType}, {QStringLiteral("multiple"), QMetaType::fromType<bool>()},
                             {QStringLiteral("cursor_mode"), uintType}, {QStringLiteral("persist_mode"), uintType},
                             {QStringLiteral("restore_token"), QMetaType::fromType<QString>()}}, &wrong))
            return invalid(message, wrong);
        // A remote-desktop session persists through SelectDevices only, a screen-cast session here.
        if (!session->screenCastOnly && (options.contains(QStringLiteral("persist_mode")) || options.contains(QStringLiteral("restore_token"))))
            return invalid(message, QStringLiteral("persistence belongs to SelectDevices"));
        // For a remote-desktop session the token came from SelectDevices; assigning here
        // regardless would wipe it when the sources are chosen afterwards.
        if (session->screenCastOnly)
            session->restoreToken = options.value(QStringLiteral("restore_token")).toString();
        // A bit test: with cursorModes 3, mode 2 passes (2 & 3 is 2) and mode 4 is refused (4 & 3
        // is 0). Leaving the option out is accepted.
        if (options.contains(QStringLiteral("cursor_mode")) && !(options.value(QStringLiteral("cursor_mode")).toUInt() & cursorModes))
            return invalid(message, QStringLiteral("unavailable cursor mode"));
        sourceOptions.append(options);
        session->sourcesSelected = true;
        const QString path = requestFor(message, options);
        respond(message, path, outcome(QStringLiteral("SelectSources")), {});
        return true;
    }

    bool start(const QDBusMessage& message)
    {
        Session* session = sessionOf(message);
        // The arguments are the session, the parent window's identifier and the options; the
        // window is not looked at.
        if (!session || message.signature() != QLatin1String("osa{sv}"))
            return invalid(message, QStringLiteral("Start: no such session"));
        // Each kind of session starts on its own interface, once its choices are made.
        const bool screenCast = message.interface() == QLatin1String("org.freedesktop.portal.ScreenCast");
        // A remote-desktop session needs devices and sources, a screen-cast session only sources.
        // `started` is set by a grant alone, so a session whose start was refused may try again.
        if (screenCast != session->screenCastOnly || (!session->devicesSelected && !screenCast) || !session->sourcesSelected || session->started)
            return error(message, QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("Start out of order"));
        ++starts;
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(2));
        const QString path = requestFor(message, options);
        // erase() returns how many tokens it removed, so looking the token up and using it up are
        // one step. An unknown or spent token is no error and leads to the dialog: token1 restores
        // once and yields token2, and offering token1 again asks the user.
        if (!session->restoreToken.isEmpty() && m_validTokens.erase(session->restoreToken)) {
            finishStart(message, path, 0);
            return true;
        }
        ++dialogs;
        switch (consent) {
        case Consent::grant: finishStart(message, path, 0); break;
        case Consent::grantLater: finishStart(message, path, 0, consentDelay); break;
        case Consent::refuse: finishStart(message, path, 1); break;
        case Consent::fail: finishStart(message, path, 2); break;
        // There is one slot, so a second waiting start takes the first one's place. The message is
        // kept because finishStart() reads the caller and the session from it.
        case Consent::wait: m_pendingStart = std::pair{message, path}; break;
        }
        return true;
    }

    // Shared by restored starts, immediate consent and answerStart(). A delay holds back only the
    // Response; the token and the session's state are set at once.
    void finishStart(const QDBusMessage& message, const QString& path, uint response, std::chrono::milliseconds delay = {})
    {
        // A cancelled or failed start hands out no token and leaves the session unstarted.
        if (response != 0) {
            respond(message, path, response, {}, delay);
            return;
        }
        // Looked up again from the message, since answerStart() may come long after the session
        // was checked.
        const QString handle = message.arguments().value(0).value<QDBusObjectPath>().path();
        QList<StreamEntry> entries;
        for (const Stream& stream : streams)
            entries.append({stream.node,
                            {{QStringLiteral("position"), QVariant::fromValue(IntPair{stream.position.x(), stream.position.y()})},
                             {QStringLiteral("size"), QVariant::fromValue(IntPair{stream.size.width(), stream.size.height()})},
                             {QStringLiteral("source_type"), uint(1)}}});
        // One counter serves all sessions, so no two grants by this portal share a token.
        const QString token = QStringLiteral("token%1").arg(++m_issued);
        m_validTokens.insert(token);
        m_sessions[handle].started = true;
        QVariantMap results{{QStringLiteral("streams"), QVariant::fromValue(entries)}, {QStringLiteral("restore_token"), token}};
        // Only remote-desktop sessions control devices, so a screen-cast result carries no such
        // entry.
        if (!m_sessions[handle].screenCastOnly)
            results.insert(QStringLiteral("devices"), uint(1 | 2));
        respond(message, path, 0, results, delay);
    }

    bool openPipeWireRemote(const QDBusMessage& message)
    {
        Session* session = sessionOf(message);
        // Either kind of session may ask for the remote, but only after its start was granted.
        if (!session || !session->started)
            return error(message, QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("Session not started"));
        int fd = -1;
        if (pipeWireRemote) {
            // The function gives the descriptor away, as it is closed below; a negative value
            // makes the call fail.
            fd = pipeWireRemote();
        } else {
            int pair[2];
            // Close-on-exec keeps child processes from inheriting the ends and holding the
            // connection open. If the pair cannot be made, fd stays -1 and the caller gets an
            // error.
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                // This end must stay open, or the caller would see its remote hang up straight
                // away.
                remotePeers.push_back(pair[1]);
                fd = pair[0];
            }
        }
        if (fd < 0)
            return error(message, QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("No PipeWire remote"));
        // The message holds its own duplicate.
        reply(message, {QVariant::fromValue(QDBusUnixFileDescriptor(fd))});
        ::close(fd);
        return true;
    }

    bool notify(const QDBusMessage& message)
    {
        Session* session = sessionOf(message);
        // A screen-cast session is refused here even once started, because it has no input
        // devices.
        if (!session || !session->started || session->screenCastOnly)
            return error(message, QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("Session not started"));
        inputs.append(Call{message.member(), message.signature(), message.arguments().mid(2)});
        return reply(message, {});
    }

    // Declared before m_bus, because members are initialised in this order and the connection is
    // opened under this name.
    QString m_connectionName;
    QDBusConnection m_bus;
    bool m_registered = false;
    std::map<QString, Session> m_sessions;
    std::set<QString> m_validTokens;
    int m_issued = 0;
    int m_renamed = 0;
    // The Start call and its request path, kept until answerStart().
    std::optional<std::pair<QDBusMessage, QString>> m_pendingStart;
};

} // namespace PortalTest
