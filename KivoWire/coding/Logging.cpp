/*
 * Defines both logging categories with warnings as the lowest level shown.
 */
#include "KivoWire/coding/Logging.h"

namespace KivoWire {
Q_LOGGING_CATEGORY(lcWire, "nimbrel.wire", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPairing, "nimbrel.pairing", QtWarningMsg)
} // namespace KivoWire
