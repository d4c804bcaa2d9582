#include "MacKivoAgent/platform/SystemLog.h"

#include <QFileInfo>

#include <systemd/sd-journal.h>

#include <cstdio>
#include <syslog.h>

namespace MacKivo {

namespace {

class JournalLog : public SystemLog {
public:
    void write(const QString& line) override
    {
        const QByteArray text = line.toUtf8();
        sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%i", LOG_INFO, "SYSLOG_IDENTIFIER=nimbrel-agent",
                        "NIMBREL_CATEGORY=agent", nullptr);
    }
};

class StandardErrorLog : public SystemLog {
public:
    void write(const QString& line) override
    {
        const QByteArray text = line.toUtf8();
        std::fprintf(stderr, "nimbrel-agent: %s\n", text.constData());
        std::fflush(stderr);
    }
};

} // namespace

std::shared_ptr<SystemLog> makeSystemLog()
{
    if (QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket")))
        return std::make_shared<JournalLog>();
    return std::make_shared<StandardErrorLog>();
}

} // namespace MacKivo
