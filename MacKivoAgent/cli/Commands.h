#pragma once

#include "CommandLine/CommandLine.h"

namespace MacKivo::Cli {

// What nimbrel-agent takes: run without a command it is the agent; with one it talks to the agent
// that runs (status, pair, devices, forget, log, retry, autostart, …).
const CommandLine::Program& commandLine();

// Runs one command against the running agent and returns the process's exit code. Without a
// running agent it says so in one line and returns 1.
int run(const CommandLine::Parsed& command);

// Reports a usage error (the problem, then the usage) on standard error; returns 2.
int usageError(const QString& problem);

} // namespace MacKivo::Cli
