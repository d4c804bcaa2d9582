/*
 * Keeps the phone's state as small JSON files in one private folder: who it is, which agent it
 * paired with and where it last put the pointer. Getters go through read, which tells a missing
 * file (an empty optional) from an unreadable or damaged one (an error) and creates nothing.
 * Savers encode first and then go through write, which prepares the folder before it replaces the
 * file whole. Nothing is cached, so each call sees what is on disk at that moment.
 */
#include "PhoneConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KivoPhone {

namespace {

// The code is passed by value, so errno is copied before building the message can change it.
ConfigError systemError(const QString& path, int code)
{
    return ConfigError{path.toStdString() + ": " + std::strerror(code)};
}

} // namespace

QString PhoneConfig::defaultFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) ? xdg : QDir::homePath() + QStringLiteral("/.config");
    return base + QLatin1Char('/') + QLatin1String(folderName);
}

PhoneConfig::PhoneConfig(QString folder) : m_folder(std::move(folder)) {}

std::string PhoneConfig::defaultDeviceName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? std::string("Phone") : host.toStdString();
}

QString PhoneConfig::pathOf(const char* name) const { return m_folder + QLatin1Char('/') + QLatin1String(name); }

std::expected<void, ConfigError> PhoneConfig::ensureFolder()
{
    const QString parent = QFileInfo(m_folder).absolutePath();
    // Only the parents are made here, with default permissions; the folder itself is left to
    // mkdir, so that it is never open to others, even briefly.
    if (!QDir().mkpath(parent))
        return std::unexpected(ConfigError{"Can't create " + parent.toStdString()});
    const QByteArray path = QFile::encodeName(m_folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(systemError(m_folder, errno));
    struct stat info {};
    // lstat does not follow links: a symbolic link in the folder's place fails with ENOTDIR, even
    // when it points to a folder.
    if (::lstat(path.constData(), &info) != 0)
        return std::unexpected(systemError(m_folder, errno));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(systemError(m_folder, ENOTDIR));
    // Reached for a folder that already existed too: one found at 0755 is tightened to 0700.
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return std::unexpected(systemError(m_folder, errno));
    return {};
}

std::expected<void, ConfigError> PhoneConfig::write(const char* name, const QByteArray& bytes)
{
    if (auto made = ensureFolder(); !made)
        return made;
    const QString path = pathOf(name);
    QSaveFile file(path);
    auto failed = [&] {
        // Taken before cancelWriting, which sets an error text of its own.
        const std::string message = path.toStdString() + ": " + file.errorString().toStdString();
        file.cancelWriting();
        return std::unexpected(ConfigError{message});
    };
    if (!file.open(QIODevice::WriteOnly))
        return failed();
    // A file replaced in place would keep its old permissions; these files are the owner's alone.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return failed();
    // A short write counts as a failure and skips commit, so the earlier file stays as it was.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return failed();
    return {};
}

template <class T>
std::expected<std::optional<T>, ConfigError> PhoneConfig::read(const char* name) const
{
    const QString path = pathOf(name);
    QFile file(path);
    if (!file.exists())
        return std::optional<T>();
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(ConfigError{path.toStdString() + ": " + file.errorString().toStdString()});
    auto value = KivoWire::decodeJSON<T>(file.readAll());
    // The coder's message is left out: it may quote the file's contents, and this file may hold a key.
    if (!value)
        return std::unexpected(ConfigError{path.toStdString() + " is damaged; pair again"});
    return std::optional<T>(std::move(*value));
}

std::expected<std::optional<PhoneIdentity>, ConfigError> PhoneConfig::identity() const
{
    return read<PhoneIdentity>(identityFile);
}

// An unreadable or damaged identity is returned as an error, not replaced, since a new UUID would
// make this phone a different device.
std::expected<PhoneIdentity, ConfigError> PhoneConfig::ensureIdentity(const std::optional<std::string>& name)
{
    auto stored = identity();
    if (!stored)
        return std::unexpected(stored.error());
    PhoneIdentity identity;
    if (*stored) {
        identity = **stored;
        if (!name || *name == identity.deviceName)
            return identity;
        // Renaming keeps the deviceID; only the name changes before the file is written again.
        identity.deviceName = *name;
    } else {
        identity = PhoneIdentity{QUuid::createUuid(), name ? *name : defaultDeviceName()};
    }
    auto json = KivoWire::encodeJSON(identity);
    if (!json)
        return std::unexpected(ConfigError{json.error().description()});
    if (auto written = write(identityFile, *json); !written)
        return std::unexpected(written.error());
    return identity;
}

std::expected<std::optional<KivoWire::PairedAgent>, ConfigError> PhoneConfig::agent() const
{
    return read<KivoWire::PairedAgent>(agentFile);
}

// There is one agent file, so saving a second agent replaces the first.
std::expected<void, ConfigError> PhoneConfig::saveAgent(const KivoWire::PairedAgent& agent)
{
    auto json = KivoWire::encodeJSON(agent);
    if (!json)
        return std::unexpected(ConfigError{json.error().description()});
    return write(agentFile, *json);
}

std::expected<std::optional<PointerPosition>, ConfigError> PhoneConfig::pointer() const
{
    return read<PointerPosition>(pointerFile);
}

std::expected<void, ConfigError> PhoneConfig::savePointer(const PointerPosition& position)
{
    auto json = KivoWire::encodeJSON(position);
    if (!json)
        return std::unexpected(ConfigError{json.error().description()});
    return write(pointerFile, *json);
}

std::expected<void, ConfigError> PhoneConfig::forgetAgent()
{
    const QString path = pathOf(agentFile);
    // Only the agent file goes: the identity stays, and a later pairing uses the same deviceID.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return std::unexpected(systemError(path, errno));
    return {};
}

} // namespace KivoPhone
