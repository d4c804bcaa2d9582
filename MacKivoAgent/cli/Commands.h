#pragma once

#include "CommandLine/CommandLine.h"
#include "MacKivoAgent/platform/linux/AgentJournal.h"

#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace MacKivo::Cli {

// What nimbrel-agent takes: run without a command it is the agent; with one it talks to the agent
// that runs (status, pair, devices, forget, log, retry, autostart, …).
const CommandLine::Program& commandLine();

// Runs one command against the running agent and returns the process's exit code. Without a
// running agent it says so in one line and returns 1.
int run(const CommandLine::Parsed& command);

// A port as --port and `config port` take it: a number from 0 to 65535, 0 for any free port.
std::optional<std::uint16_t> parsePort(const QString& text);
// The port stored with `nimbrel-agent config port N`, when one is (and is a port).
std::optional<std::uint16_t> storedPort();
// Whether the agent holds the desktop's accessibility switch on while it runs: `nimbrel-agent
// config accessibility on|off`, on unless stored as off.
bool storedAccessibility();

// How many lines of the journal `log` shows before the running agent's recent log.
inline constexpr std::size_t journalLogLimit = 200;

// What `log` prints: the last `limit` lines the journal holds of the agent, each with its date and
// time and with its control characters made visible, then the running agent's `recent` log as it
// sent it. The journal was read before the agent took its recent log, so of the running agent's
// lines there (those `running` wrote) the newest recent.size() are in its recent log: they are
// left out, and no line is printed twice. Without a running agent, the journal's lines alone.
QStringList logLines(const std::vector<AgentJournal::Entry>& journal, const std::optional<AgentJournal::Writer>& running,
                     const QStringList& recent, std::size_t limit = journalLogLimit);

// Reports a usage error (the problem, then the usage) on standard error; returns 2.
int usageError(const QString& problem);

} // namespace MacKivo::Cli
