#pragma once

// Developer logging of the terminal service ("nimbrel.terminal"), off by default.

#include <QLoggingCategory>

namespace MacKivo {
Q_DECLARE_LOGGING_CATEGORY(lcTerminal)
} // namespace MacKivo
