#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The service manager that started the agent (systemd, for a user service): telling it how the agent
// is doing, and the environment it gives the services it starts.
namespace MacKivo::ServiceManager {

// `ready`: the agent runs (said once; later calls only update the status line).
// `status`: one line, the same as the first line of `nimbrel-agent status`.
// Does nothing when no service manager asked to be told.
void notify(bool ready, const QString& status);

// Whether a service manager started the agent (and keeps it running).
bool startedTheAgent();

// The environment the user's service manager gives the services it starts ("NAME=value" each), which
// a desktop session fills with its display as it starts (`dbus-update-activation-environment
// --systemd`); nothing when no service manager answers on the session bus within `deadline`. Blocks
// for a D-Bus round trip: call it off the main thread.
std::optional<QStringList> environment(std::chrono::milliseconds deadline = std::chrono::seconds(2));

} // namespace MacKivo::ServiceManager
