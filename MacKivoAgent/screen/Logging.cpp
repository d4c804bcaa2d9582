/*
 * Defines the logging category, whose debug messages stay silent unless enabled.
 */
#include "MacKivoAgent/screen/Logging.h"

namespace MacKivo {
Q_LOGGING_CATEGORY(lcScreen, "nimbrel.screen", QtWarningMsg)
} // namespace MacKivo
