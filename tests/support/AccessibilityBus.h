#pragma once
// The desktop's accessibility switch (org.a11y.Status.IsEnabled of at-spi2-core's launcher on the
// session bus) as another program of the desktop sees and sets it, with blocking calls: for tests
// in a private D-Bus session (tests/with-dbus.sh), where the launcher starts on demand.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>

#include <optional>

namespace AccessibilityTest {

inline QDBusMessage switchCall(const char* method)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                       QLatin1String(method));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    return call;
}

// Nothing when the launcher does not answer.
inline std::optional<bool> switchState()
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(switchCall("Get"), QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

// True once the launcher shows the new state.
inline bool setSwitch(bool on)
{
    QDBusMessage set = switchCall("Set");
    set << QVariant::fromValue(QDBusVariant(on));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage
           && switchState() == on;
}

} // namespace AccessibilityTest
