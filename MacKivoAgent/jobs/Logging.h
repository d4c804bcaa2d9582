#pragma once

// Developer logging of the job service ("nimbrel.jobs"), off by default.

#include <QLoggingCategory>

namespace MacKivo {
Q_DECLARE_LOGGING_CATEGORY(lcJobs)
} // namespace MacKivo
