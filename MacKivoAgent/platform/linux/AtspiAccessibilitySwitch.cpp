// The accessibility switch as at-spi2-core offers it: the property IsEnabled of org.a11y.Status
// on /org/a11y/bus of org.a11y.Bus (the accessibility bus launcher, which the session bus starts on
// demand), read and written through org.freedesktop.DBus.Properties. The launcher keeps the value
// in the desktop's settings and tells applications that listen for it.
#include "MacKivoAgent/platform/AccessibilitySwitch.h"

#include "MacKivoAgent/screen/Logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>

#include <QCoroDBusPendingCall>
#include <QCoroSignal>

namespace MacKivo {

namespace {

// Generous: the first call may start the launcher, at login on a busy computer.
constexpr int callTimeoutMs = 5000;

constexpr const char* launcherService = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";
constexpr const char* statusInterface = "org.a11y.Status";
constexpr const char* switchProperty = "IsEnabled";

QDBusMessage propertyCall(const char* method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(launcherService), QLatin1String(launcherPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QLatin1String(method));
    call << QLatin1String(statusInterface) << QLatin1String(switchProperty);
    return call;
}

QCoro::Task<std::expected<bool, QString>> readSwitch()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return std::unexpected(QStringLiteral("there is no session bus"));
    const QDBusPendingCall call = bus.asyncCall(propertyCall("Get"), callTimeoutMs);
    const QDBusMessage reply = co_await call;
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return std::unexpected(reply.errorMessage());
    const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool)
        co_return std::unexpected(QStringLiteral("its state is not a yes or no"));
    co_return value.toBool();
}

QCoro::Task<std::expected<void, QString>> writeSwitch(bool on)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return std::unexpected(QStringLiteral("there is no session bus"));
    QDBusMessage set = propertyCall("Set");
    set << QVariant::fromValue(QDBusVariant(on));
    const QDBusPendingCall call = bus.asyncCall(set, callTimeoutMs);
    const QDBusMessage reply = co_await call;
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return std::unexpected(reply.errorMessage());
    co_return {};
}

} // namespace

AccessibilitySwitch::AccessibilitySwitch(QObject* parent) : QObject(parent) {}

AccessibilitySwitch::~AccessibilitySwitch() = default;

AccessibilitySwitch& AccessibilitySwitch::agent()
{
    // Never destroyed: it may be released by the last task of the event loop.
    static auto* const instance = new AccessibilitySwitch;
    return *instance;
}

QCoro::Task<> AccessibilitySwitch::settle()
{
    while (m_state == State::changing)
        co_await qCoro(this, &AccessibilitySwitch::settled);
}

QCoro::Task<std::expected<AccessibilitySwitch::Held, QString>> AccessibilitySwitch::hold()
{
    QPointer self(this);
    m_held = true;
    co_await settle();
    if (m_state == State::turnedOn)
        co_return Held::turnedOn;
    if (m_state == State::foundOn)
        co_return Held::wasOn;

    m_state = State::changing;
    std::expected<Held, QString> result;
    const auto found = co_await readSwitch();
    if (!self)
        co_return std::unexpected(QStringLiteral("the agent has stopped"));
    if (!found) {
        result = std::unexpected(found.error());
    } else if (*found) {
        result = Held::wasOn;
    } else if (!m_held) {
        // Released while the answer came: nothing to turn on any more.
        result = std::unexpected(QStringLiteral("the agent is stopping"));
    } else {
        const auto set = co_await writeSwitch(true);
        if (!self)
            co_return std::unexpected(QStringLiteral("the agent has stopped"));
        if (set)
            result = Held::turnedOn;
        else
            result = std::unexpected(set.error());
    }
    m_state = !result ? State::unknown : *result == Held::turnedOn ? State::turnedOn : State::foundOn;
    qCDebug(lcScreen) << "accessibility switch held:" << (result ? int(*result) : -1) << (result ? QString() : result.error());
    emit settled();
    co_return result;
}

void AccessibilitySwitch::retry()
{
    if (m_held && m_state == State::unknown)
        hold();
}

QCoro::Task<> AccessibilitySwitch::release()
{
    QPointer self(this);
    m_held = false;
    co_await settle();
    if (!self || m_state == State::changing)
        co_return;
    if (m_state != State::turnedOn) {
        m_state = State::unknown;
        co_return;
    }
    m_state = State::changing;
    // Only the agent's own value is put back: someone who turned it off since keeps it off.
    const auto now = co_await readSwitch();
    if (now && *now)
        co_await writeSwitch(false);
    if (!self)
        co_return;
    m_state = State::unknown;
    emit settled();
}

} // namespace MacKivo
