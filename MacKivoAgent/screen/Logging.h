#pragma once

// Developer logging of screen sharing ("nimbrel.screen"), off by default.

#include <QLoggingCategory>

namespace MacKivo {
Q_DECLARE_LOGGING_CATEGORY(lcScreen)
} // namespace MacKivo
