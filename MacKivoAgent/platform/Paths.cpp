#include "MacKivoAgent/platform/Paths.h"

#include <QDir>
#include <QFile>

namespace MacKivo::Paths {

namespace {

QString xdgFolder(const char* variable, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return home() + "/" + fallbackUnderHome;
}

} // namespace

QString home()
{
    const QString value = qEnvironmentVariable("HOME");
    return value.isEmpty() ? QDir::homePath() : QDir::cleanPath(value);
}

QString supportFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share") + "/MacKivo"; }
QString secretsFolder() { return supportFolder() + "/secrets"; }
QString configFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config") + "/MacKivo"; }
QString settingsFile() { return configFolder() + "/agent.conf"; }
QString autostartFile() { return xdgFolder("XDG_CONFIG_HOME", ".config") + "/autostart/nimbrel-agent.desktop"; }
QString controlSocket() { return supportFolder() + "/control.sock"; }

bool makePrivateFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace MacKivo::Paths
