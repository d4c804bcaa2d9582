#include "MacKivoAgent/terminal/Logging.h"

namespace MacKivo {
Q_LOGGING_CATEGORY(lcTerminal, "nimbrel.terminal", QtWarningMsg)
} // namespace MacKivo
