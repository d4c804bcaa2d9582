#include "MacKivoAgent/platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

namespace MacKivo::ServiceManager {

void notify(bool ready, const QString& status)
{
    // A status cannot span lines in the protocol: only its first line goes.
    const QByteArray line = status.section('\n', 0, 0).toUtf8();
    const QByteArray message = (ready ? QByteArray("READY=1\n") : QByteArray()) + "STATUS=" + line;
    sd_notify(0, message.constData());
}

} // namespace MacKivo::ServiceManager
