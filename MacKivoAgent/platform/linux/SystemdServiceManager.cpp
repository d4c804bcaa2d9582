#include "MacKivoAgent/platform/ServiceManager.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace MacKivo::ServiceManager {

void notify(bool ready, const QString& status)
{
    // A status cannot span lines in the protocol: only its first line goes.
    const QByteArray line = status.section('\n', 0, 0).toUtf8();
    const QByteArray message = (ready ? QByteArray("READY=1\n") : QByteArray()) + "STATUS=" + line;
    sd_notify(0, message.constData());
}

bool startedTheAgent()
{
    // systemd gives every process of a service its invocation's id, and a Type=notify one its socket.
    return std::getenv("INVOCATION_ID") || std::getenv("NOTIFY_SOCKET");
}

std::optional<QStringList> environment(std::chrono::milliseconds deadline)
{
    // The user's bus: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, where the user manager is.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return std::nullopt;
    sd_bus_set_method_call_timeout(bus, std::uint64_t(std::chrono::microseconds(deadline).count()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char** variables = nullptr;
    const int got = sd_bus_get_property_strv(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                             "org.freedesktop.systemd1.Manager", "Environment", &error, &variables);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (got < 0)
        return std::nullopt;
    QStringList result;
    for (char** variable = variables; variable && *variable; ++variable) {
        result << QString::fromUtf8(*variable);
        std::free(*variable);
    }
    std::free(variables);
    return result;
}

} // namespace MacKivo::ServiceManager
