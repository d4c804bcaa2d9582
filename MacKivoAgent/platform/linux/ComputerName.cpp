#include "MacKivoAgent/platform/ComputerName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>

namespace MacKivo {

namespace {

QString prettyHostName()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return {};
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.hostname1"),
                                                      QStringLiteral("/org/freedesktop/hostname1"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString().trimmed();
}

} // namespace

QString computerName()
{
    if (QString pretty = prettyHostName(); !pretty.isEmpty())
        return pretty;
    const QString host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? QStringLiteral("Mac") : host;
}

} // namespace MacKivo
