#pragma once

#include <QString>

// Telling the service manager that started the agent (systemd, for a user service) how it is doing.
// Does nothing when no service manager asked to be told.
namespace MacKivo::ServiceManager {

// `ready`: the agent runs (said once; later calls only update the status line).
// `status`: one line, the same as the first line of `nimbrel-agent status`.
void notify(bool ready, const QString& status);

} // namespace MacKivo::ServiceManager
