#pragma once

#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <expected>

// Puts the agent's hook script on disk and adds it to Claude Code's user settings
// (~/.claude/settings.json) for the seven hook events, or takes it out, leaving other tools' hooks as
// they are. Every change is first a preview with the exact diff. Main thread.
namespace MacKivo::HookInstaller {

struct SettingsChange {
    QString before;   // the file's text now ("" when there is none)
    QString after;    // the whole text after the change
    QString diff;     // `diff -u` from before to after, or "No changes."
    bool isInstalled; // whether the hooks are in the file now
};

// Where things are: the settings file, its backup, the hook script (in the agent's support folder).
QString settingsFile();
QString backupFile();
QString hookScript();
// The socket the agent takes hook events on, unless told another (the support folder's claude.sock).
QString hookSocket();
// The script: seven lines that pass the hook's JSON to the agent's socket with nc, and never fail.
// The socket's absolute path is written into it, so that a Claude Code started with another
// environment (XDG_DATA_HOME, HOME) still reaches the agent.
QString hookScriptText(const QString& socket = hookSocket());
// `text` as one word for sh: in single quotes, each ' in it as '\''; nothing in it expands or runs.
QString shellQuoted(const QString& text);

// The settings file's text and object; a missing file is "" and {}; a file that cannot be read fails
// with "Couldn't read ~/.claude/settings.json: REASON", one that is not a JSON object with the
// parser's words or "~/.claude/settings.json isn't a JSON object.".
std::expected<std::pair<QString, nlohmann::json>, QString> readSettings();
// Pretty JSON, keys sorted, slashes as they are, one final line feed.
QString renderSettings(const nlohmann::json& settings);
// `diff -u` of the two texts with the labels "settings.json (now)" and "settings.json (after)";
// "No changes." when it says nothing (or cannot run). The texts go to owner-only files in a private
// folder under $XDG_RUNTIME_DIR (the temporary folder without one) for as long as diff runs.
QCoro::Task<QString> diffText(QString before, QString after, QString diffTool = QStringLiteral("/usr/bin/diff"));

QCoro::Task<std::expected<SettingsChange, QString>> previewChange(bool install);
// Computes the change afresh, then writes the script for `socket` (installing), the backup of a non-empty file,
// and the settings, each atomically; a settings file that is a symbolic link stays one, its target
// is what changes. The backup has the file's permissions; a missing ~/.claude is made owner-only.
QCoro::Task<std::expected<SettingsChange, QString>> applyChange(bool install, QString socket = hookSocket());

} // namespace MacKivo::HookInstaller
