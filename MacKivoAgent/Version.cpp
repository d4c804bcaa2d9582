/*
 * Joins the application's name, its version and the wire protocol number into one line.
 */
#include "MacKivoAgent/Version.h"

#include "KivoWire/coding/ControlMessage.h"

#include <string>

namespace MacKivo {

std::string versionLine()
{
    return std::string(applicationName) + " " + version + " (protocol " + std::to_string(KivoWire::protocolVersion) + ")";
}

} // namespace MacKivo
