#pragma once

#include "CommandLine/CommandLine.h"

#include <cstdint>
#include <optional>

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

// Reports a usage error (the problem, then the usage) on standard error; returns 2.
int usageError(const QString& problem);

} // namespace MacKivo::Cli
