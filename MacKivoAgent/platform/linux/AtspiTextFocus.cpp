// The focused element's role from AT-SPI, spoken over D-Bus with QtDBus: the accessibility bus's
// address from org.a11y.Bus on the session bus, then the registry's applications, their active
// window, and the focused element in it.
//
// QtDBus rather than libatspi: libatspi keeps global state and dispatches its connections on
// GLib's default main context, which this process's main thread runs (Qt's event loop), so it
// cannot be used from a worker thread while the main thread runs. QtDBus connections may be used
// from any thread, and every call here has its own 0.25 s time-out.
#include "MacKivoAgent/platform/TextFocus.h"

#include "MacKivoAgent/screen/Logging.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace MacKivo::TextFocus {

namespace {

constexpr int callTimeoutMs = 250;
// Bounds for one answer: the elements looked at in the active window, and the time in all.
constexpr int maximumElements = 400;
constexpr int maximumMilliseconds = 3000;

constexpr const char* connectionName = "nimbrel-accessibility";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* textInterface = "org.a11y.atspi.Text";

// AT-SPI's role and state numbers.
enum Role : std::uint32_t { passwordText = 40, terminal = 60, text = 61, entry = 79 };
enum State : int { active = 1, editable = 7, focused = 12, showing = 25, managesDescendants = 31 };

struct Element {
    QString service;
    QString path;
};

class States {
public:
    explicit States(const QList<uint>& words) : m_bits(words.size() == 2 ? (std::uint64_t(words[1]) << 32) | words[0] : 0) {}
    bool has(State state) const { return (m_bits >> state) & 1; }

private:
    std::uint64_t m_bits;
};

// One query's calls, all on the accessibility bus, none past the query's deadline.
class Query {
public:
    Query(QDBusConnection bus) : m_bus(std::move(bus)), m_deadline(maximumMilliseconds) {}

    std::optional<QDBusMessage> call(const Element& element, const char* interface, const char* method)
    {
        if (m_deadline.hasExpired())
            return std::nullopt;
        const QDBusMessage message = QDBusMessage::createMethodCall(element.service, element.path,
                                                                    QLatin1String(interface), QLatin1String(method));
        const int timeout = int(std::min<qint64>(callTimeoutMs, std::max<qint64>(1, m_deadline.remainingTime())));
        QDBusMessage reply = m_bus.call(message, QDBus::Block, timeout);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        return reply;
    }

    std::vector<Element> children(const Element& element)
    {
        std::vector<Element> list;
        const auto reply = call(element, accessibleInterface, "GetChildren");
        if (!reply)
            return list;
        const QDBusArgument argument = reply->arguments().at(0).value<QDBusArgument>();
        if (argument.currentSignature() != QLatin1String("a(so)"))
            return list;
        argument.beginArray();
        while (!argument.atEnd()) {
            QString service;
            QDBusObjectPath path;
            argument.beginStructure();
            argument >> service >> path;
            argument.endStructure();
            list.push_back({service, path.path()});
        }
        argument.endArray();
        return list;
    }

    std::optional<States> states(const Element& element)
    {
        const auto reply = call(element, accessibleInterface, "GetState");
        if (!reply)
            return std::nullopt;
        return States(qdbus_cast<QList<uint>>(reply->arguments().at(0)));
    }

    std::optional<std::uint32_t> role(const Element& element)
    {
        const auto reply = call(element, accessibleInterface, "GetRole");
        if (!reply)
            return std::nullopt;
        bool ok = false;
        const uint value = reply->arguments().at(0).toUInt(&ok);
        return ok ? std::optional<std::uint32_t>(value) : std::nullopt;
    }

    QStringList interfaces(const Element& element)
    {
        const auto reply = call(element, accessibleInterface, "GetInterfaces");
        return reply ? qdbus_cast<QStringList>(reply->arguments().at(0)) : QStringList();
    }

    // The focused element under a window, breadth first, through what is showing.
    std::optional<std::pair<Element, States>> focusedIn(const Element& window)
    {
        std::deque<Element> pending{window};
        for (int visited = 0; !pending.empty() && visited < maximumElements; ++visited) {
            const Element element = pending.front();
            pending.pop_front();
            const auto elementStates = states(element);
            if (!elementStates)
                continue;
            if (elementStates->has(focused))
                return std::pair{element, *elementStates};
            // A container that manages its descendants (a long list or table) may hold thousands of
            // them; its focused item would not take text anyway.
            if (element.path != window.path && (!elementStates->has(showing) || elementStates->has(managesDescendants)))
                continue;
            for (Element& child : children(element))
                pending.push_back(std::move(child));
        }
        return std::nullopt;
    }

    bool takesText(const Element& element, const States& elementStates)
    {
        const auto elementRole = role(element);
        if (!elementRole)
            return false;
        switch (*elementRole) {
        case text:
        case passwordText:
        case entry:
        case terminal:
            return true;
        default:
            return elementStates.has(editable) && interfaces(element).contains(QLatin1String(textInterface));
        }
    }

private:
    QDBusConnection m_bus;
    QDeadlineTimer m_deadline;
};

std::mutex mutex;
QString connectedAddress; // guarded by mutex

// The accessibility bus, connected once and again whenever its address changes.
std::optional<QDBusConnection> accessibilityBus()
{
    const QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return std::nullopt;
    const QDBusMessage request = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage reply = session.call(request, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QString address = reply.arguments().at(0).toString();
    if (address.isEmpty())
        return std::nullopt;
    if (address != connectedAddress || !QDBusConnection(QLatin1String(connectionName)).isConnected()) {
        QDBusConnection::disconnectFromBus(QLatin1String(connectionName));
        connectedAddress.clear();
        const QDBusConnection bus = QDBusConnection::connectToBus(address, QLatin1String(connectionName));
        if (!bus.isConnected()) {
            qCDebug(lcScreen) << "accessibility bus unreachable:" << bus.lastError().message();
            QDBusConnection::disconnectFromBus(QLatin1String(connectionName));
            return std::nullopt;
        }
        connectedAddress = address;
    }
    return QDBusConnection(QLatin1String(connectionName));
}

} // namespace

bool isTextFocused()
{
    const std::lock_guard lock(mutex);
    auto bus = accessibilityBus();
    if (!bus)
        return false;
    Query query(*bus);
    const Element registry{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")};
    for (const Element& application : query.children(registry)) {
        for (const Element& window : query.children(application)) {
            const auto windowStates = query.states(window);
            if (!windowStates || !windowStates->has(active))
                continue;
            if (const auto found = query.focusedIn(window))
                return query.takesText(found->first, found->second);
        }
    }
    return false;
}

} // namespace MacKivo::TextFocus
