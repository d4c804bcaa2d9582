#pragma once

#include <QString>

// Where the agent keeps its files. Everything derives from HOME and the XDG variables, read on
// every call, so a process (or a test) with another home gets other folders.
namespace MacKivo::Paths {

QString home();
// $XDG_DATA_HOME/MacKivo (default ~/.local/share/MacKivo): sockets, the hook script, secrets.
QString supportFolder();
// <support folder>/secrets: owner-only secret files on a machine without a Secret Service.
QString secretsFolder();
// $XDG_CONFIG_HOME/MacKivo (default ~/.config/MacKivo).
QString configFolder();
// The agent's settings (INI).
QString settingsFile();
// $XDG_CONFIG_HOME/autostart/nimbrel-agent.desktop: the open-at-login entry.
QString autostartFile();
// The socket the command line talks to the running agent through.
QString controlSocket();

// Creates `path` and any missing parents with owner-only permissions (0700). False on failure.
bool makePrivateFolder(const QString& path);

} // namespace MacKivo::Paths
