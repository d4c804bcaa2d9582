#include "AgentStatus.h"

#include "KivoWire/coding/Text.h"
#include "KivoWire/coding/Uuid.h"

#include <QDateTime>

namespace MacKivo {

QString DeviceRow::line() const
{
    return QStringLiteral("%1\t%2\t%3\t%4")
        .arg(KivoWire::uuidString(id), KivoWire::Text::visibleText(name), pairedAt.toDateTime().toLocalTime().toString(Qt::ISODate),
             connected ? QStringLiteral("connected") : QStringLiteral("not connected"));
}

QString AgentStatus::listeningLine() const
{
    if (listeningPort)
        return QStringLiteral("Listening on port %1").arg(*listeningPort);
    if (failure)
        return "Not listening: " + QString::fromStdString(*failure);
    return QStringLiteral("Not listening");
}

QStringList AgentStatus::lines() const
{
    QStringList lines;
    lines << QStringLiteral("Agent: %1 (%2)").arg(QString::fromStdString(agentName), KivoWire::uuidString(agentID));
    lines << listeningLine();
    if (startError)
        lines << "Start error: " + QString::fromStdString(*startError);
    lines << "Tailscale address: " + QString::fromStdString(tailscaleAddress.value_or("none"));
    lines << "LAN address: " + QString::fromStdString(lanAddress.value_or("none"));
    lines << "Secret store: " + QString::fromStdString(secretStore);
    if (!screenSharing.empty())
        lines << "Screen sharing: " + QString::fromStdString(screenSharing);
    if (pairingOpen)
        lines << QStringLiteral("A pairing invitation is open");
    lines << QStringLiteral("Paired devices: %1").arg(devices.size());
    for (const auto& device : devices)
        lines << QStringLiteral("  %1  %2%3")
                     .arg(KivoWire::uuidString(device.id), KivoWire::Text::visibleText(device.name),
                          device.connected ? QStringLiteral("  (connected)") : QString());
    return lines;
}

} // namespace MacKivo
