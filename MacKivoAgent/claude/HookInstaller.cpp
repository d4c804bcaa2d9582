#include "MacKivoAgent/claude/HookInstaller.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/claude/ClaudeHookSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <optional>

namespace MacKivo::HookInstaller {

namespace {

// Writes `path` through a temporary file renamed over it; with `permissions`, the file has exactly
// those before any byte is in it, otherwise it keeps an existing file's (or gets the defaults).
std::expected<void, QString> writeAtomically(const QString& path, const QString& text,
                                             std::optional<QFileDevice::Permissions> permissions = std::nullopt)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || (permissions && !file.setPermissions(*permissions)))
        return std::unexpected(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    file.write(text.toUtf8());
    if (!file.commit())
        return std::unexpected(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    return {};
}

// Creates a missing folder (and its parents) for the owner alone; one that exists stays as it is.
std::expected<void, QString> makeFolder(const QString& path)
{
    if (!QFileInfo(path).isDir() && !Paths::makePrivateFolder(path))
        return std::unexpected(QStringLiteral("Couldn't create the folder %1").arg(path));
    return {};
}

// A new file only the owner can read, holding `text`.
bool writePrivately(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) == bytes.size() && file.flush();
}

// Where the two texts are compared: the session's private runtime folder when there is one.
QString comparisonParent()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir() ? runtime : QDir::tempPath();
}

} // namespace

QString settingsFile() { return Paths::home() + "/.claude/settings.json"; }
QString backupFile() { return settingsFile() + ".mackivo-backup"; }
QString hookScript() { return Paths::supportFolder() + "/claude-hook"; }

QString hookSocket() { return Paths::supportFolder() + "/claude.sock"; }

QString shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace('\'', QStringLiteral("'\\''"));
    return '\'' + quoted + '\'';
}

QString hookScriptText(const QString& socket)
{
    return QStringLiteral(
               "#!/bin/sh\n"
               "# nimbrel-agent: forwards Claude Code hook events to the agent's socket. Never blocks or changes Claude.\n"
               "SOCK=%1\n"
               "payload=$(cat)\n"
               "[ -S \"$SOCK\" ] || exit 0\n"
               "printf '{\"tmux_pane\":\"%s\",\"event\":%s}\\n' \"${TMUX_PANE:-}\" \"$payload\" | /usr/bin/nc -U -w 1 \"$SOCK\" >/dev/null 2>&1\n"
               "exit 0\n")
        .arg(shellQuoted(QFileInfo(socket).absoluteFilePath()));
}

std::expected<std::pair<QString, nlohmann::json>, QString> readSettings()
{
    // Only a file that is not there reads as empty: one that cannot be read must not be replaced.
    QFile file(settingsFile());
    if (!QFileInfo(file).exists())
        return std::pair{QString(), nlohmann::json::object()};
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(QStringLiteral("Couldn't read ~/.claude/settings.json: %1").arg(file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::unexpected(QStringLiteral("Couldn't read ~/.claude/settings.json: %1").arg(file.errorString()));
    const QString text = QString::fromUtf8(bytes);
    if (text.trimmed().isEmpty())
        return std::pair{text, nlohmann::json::object()};
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(QString::fromUtf8(error.what()));
    }
    if (!settings.is_object())
        return std::unexpected(QStringLiteral("~/.claude/settings.json isn't a JSON object."));
    return std::pair{text, std::move(settings)};
}

QString renderSettings(const nlohmann::json& settings)
{
    // nlohmann keeps object keys sorted and leaves "/" as it is.
    return QString::fromStdString(settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

QCoro::Task<QString> diffText(QString before, QString after, QString diffTool)
{
    // The texts may hold the user's API keys: they are compared in a folder (0700) and files (0600)
    // that no other user can read, removed when the comparison ends.
    QString diff;
    QTemporaryDir folder(comparisonParent() + "/nimbrel-diff-XXXXXX");
    if (folder.isValid() && writePrivately(folder.filePath("settings.json"), before)
        && writePrivately(folder.filePath("settings.json.new"), after)) {
        const QStringList arguments{"-u", "--label", "settings.json (now)", "--label", "settings.json (after)",
                                    folder.filePath("settings.json"), folder.filePath("settings.json.new")};
        if (const auto output = co_await CommandRunner::run(diffTool, arguments, std::nullopt, CommandRunner::diffDeadline))
            diff = output->standardOutput;
    }
    co_return diff.isEmpty() ? QStringLiteral("No changes.") : diff;
}

QCoro::Task<std::expected<SettingsChange, QString>> previewChange(bool install)
{
    auto current = readSettings();
    if (!current)
        co_return std::unexpected(current.error());
    const std::string command = "\"" + hookScript().toStdString() + "\"";
    const nlohmann::json changed = install ? KivoWire::ClaudeHookSettings::installing(command, current->second)
                                           : KivoWire::ClaudeHookSettings::removing(current->second);
    SettingsChange change{current->first, renderSettings(changed), {}, KivoWire::ClaudeHookSettings::containsHooks(current->second)};
    change.diff = co_await diffText(change.before, change.after);
    co_return change;
}

QCoro::Task<std::expected<SettingsChange, QString>> applyChange(bool install, QString socket)
{
    auto change = co_await previewChange(install);
    if (!change)
        co_return change;
    if (install) {
        if (auto made = makeFolder(Paths::supportFolder()); !made)
            co_return std::unexpected(made.error());
        if (auto written = writeAtomically(hookScript(), hookScriptText(socket)); !written)
            co_return std::unexpected(written.error());
        if (!QFile::setPermissions(hookScript(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther))
            co_return std::unexpected(QStringLiteral("Couldn't make %1 executable").arg(hookScript()));
    }
    if (auto made = makeFolder(QFileInfo(settingsFile()).absolutePath()); !made)
        co_return std::unexpected(made.error());
    // The backup is as private as the file it copies.
    if (!change->before.isEmpty()) {
        const auto mode = QFileInfo(settingsFile()).permissions()
                          & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                             | QFileDevice::ReadOther | QFileDevice::WriteOther);
        if (auto written = writeAtomically(backupFile(), change->before, mode | QFileDevice::ReadOwner | QFileDevice::WriteOwner); !written)
            co_return std::unexpected(written.error());
    }
    // A settings file that is a link (dotfiles kept elsewhere) stays one: its target changes.
    const QFileInfo settings(settingsFile());
    const QString target = !settings.isSymLink()             ? settingsFile()
                           : settings.exists()               ? settings.canonicalFilePath()
                                                             : settings.symLinkTarget();
    if (auto written = writeAtomically(target, change->after); !written)
        co_return std::unexpected(written.error());
    co_return change;
}

} // namespace MacKivo::HookInstaller
