#include "MacKivoAgent/claude/HookInstaller.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/claude/ClaudeHookSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

namespace MacKivo::HookInstaller {

namespace {

std::expected<void, QString> writeAtomically(const QString& path, const QString& text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return std::unexpected(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    file.write(text.toUtf8());
    if (!file.commit())
        return std::unexpected(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    return {};
}

std::expected<void, QString> makeFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        return std::unexpected(QStringLiteral("Couldn't create the folder %1").arg(path));
    return {};
}

} // namespace

QString settingsFile() { return Paths::home() + "/.claude/settings.json"; }
QString backupFile() { return settingsFile() + ".mackivo-backup"; }
QString hookScript() { return Paths::supportFolder() + "/claude-hook"; }

QString hookScriptText()
{
    return QStringLiteral(
        "#!/bin/sh\n"
        "# MacKivo: forwards Claude Code hook events to MacKivo Agent. Never blocks or changes Claude.\n"
        "SOCK=\"${XDG_DATA_HOME:-$HOME/.local/share}/MacKivo/claude.sock\"\n"
        "payload=$(cat)\n"
        "[ -S \"$SOCK\" ] || exit 0\n"
        "printf '{\"tmux_pane\":\"%s\",\"event\":%s}\\n' \"${TMUX_PANE:-}\" \"$payload\" | /usr/bin/nc -U -w 1 \"$SOCK\" >/dev/null 2>&1\n"
        "exit 0\n");
}

std::expected<std::pair<QString, nlohmann::json>, QString> readSettings()
{
    QFile file(settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::pair{QString(), nlohmann::json::object()};
    const QByteArray bytes = file.readAll();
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

QCoro::Task<QString> diffText(QString before, QString after)
{
    QString diff;
    const QString folder = QDir::tempPath() + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (QDir().mkpath(folder) && writeAtomically(folder + "/settings.json", before)
        && writeAtomically(folder + "/settings.json.new", after)) {
        const QStringList arguments{"-u", "--label", "settings.json (now)", "--label", "settings.json (after)",
                                    folder + "/settings.json", folder + "/settings.json.new"};
        if (const auto output = co_await CommandRunner::run("/usr/bin/diff", arguments))
            diff = output->standardOutput;
    }
    QDir(folder).removeRecursively();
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

QCoro::Task<std::expected<SettingsChange, QString>> applyChange(bool install)
{
    auto change = co_await previewChange(install);
    if (!change)
        co_return change;
    if (install) {
        if (auto made = makeFolder(Paths::supportFolder()); !made)
            co_return std::unexpected(made.error());
        if (auto written = writeAtomically(hookScript(), hookScriptText()); !written)
            co_return std::unexpected(written.error());
        if (!QFile::setPermissions(hookScript(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther))
            co_return std::unexpected(QStringLiteral("Couldn't make %1 executable").arg(hookScript()));
    }
    if (auto made = makeFolder(QFileInfo(settingsFile()).absolutePath()); !made)
        co_return std::unexpected(made.error());
    if (!change->before.isEmpty())
        if (auto written = writeAtomically(backupFile(), change->before); !written)
            co_return std::unexpected(written.error());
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
