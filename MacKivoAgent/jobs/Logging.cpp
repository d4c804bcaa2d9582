#include "MacKivoAgent/jobs/Logging.h"

namespace MacKivo {
Q_LOGGING_CATEGORY(lcJobs, "nimbrel.jobs", QtWarningMsg)
} // namespace MacKivo
