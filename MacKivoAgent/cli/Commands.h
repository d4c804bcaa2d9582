#pragma once

#include <QStringList>

namespace MacKivo::Cli {

// Runs one command against the running agent (status, pair, devices, forget, log) and returns the
// process's exit code. Without a running agent it says so in one line and returns non-zero.
int run(const QStringList& arguments);

} // namespace MacKivo::Cli
