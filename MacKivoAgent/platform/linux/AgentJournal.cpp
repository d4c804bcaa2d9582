#include "AgentJournal.h"

#include <QFile>

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace MacKivo::AgentJournal {

namespace {

QString failure(const char* what, int code) { return QString::fromUtf8(what) + ": " + QString::fromUtf8(std::strerror(-code)); }

std::string bootText(sd_id128_t id)
{
    char text[SD_ID128_STRING_MAX];
    return sd_id128_to_string(id, text);
}

// The value of one field of the current entry, when it has it.
std::optional<std::string_view> field(sd_journal* journal, const char* name)
{
    const void* data = nullptr;
    std::size_t length = 0;
    if (sd_journal_get_data(journal, name, &data, &length) < 0)
        return std::nullopt;
    const std::string_view item(static_cast<const char*>(data), length);
    const std::size_t prefix = std::strlen(name) + 1; // "NAME="
    if (item.size() < prefix || item[prefix - 1] != '=')
        return std::nullopt;
    return item.substr(prefix);
}

} // namespace

std::string currentBoot()
{
    sd_id128_t boot;
    return sd_id128_get_boot(&boot) < 0 ? std::string() : bootText(boot);
}

std::expected<std::vector<Entry>, QString> lastEntries(std::size_t count, const QString& directory)
{
    sd_journal* opened = nullptr;
    const int status = directory.isEmpty() ? sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY)
                                           : sd_journal_open_directory(&opened, QFile::encodeName(directory).constData(), 0);
    if (status < 0)
        return std::unexpected(failure("couldn't open the journal", status));
    const std::unique_ptr<sd_journal, decltype(&sd_journal_close)> journal(opened, sd_journal_close);

    // What JournalLog writes each line with; the user id is the journal's own record of the writer,
    // so another user's entries never match.
    const QByteArray matches[] = {
        "SYSLOG_IDENTIFIER=nimbrel-agent",
        "NIMBREL_CATEGORY=agent",
        "_UID=" + QByteArray::number(qulonglong(::getuid())),
    };
    for (const QByteArray& match : matches) {
        if (const int added = sd_journal_add_match(journal.get(), match.constData(), std::size_t(match.size())); added < 0)
            return std::unexpected(failure("couldn't search the journal", added));
    }
    if (const int sought = sd_journal_seek_tail(journal.get()); sought < 0)
        return std::unexpected(failure("couldn't read the journal", sought));

    std::vector<Entry> entries;
    while (entries.size() < count && sd_journal_previous(journal.get()) > 0) {
        const auto message = field(journal.get(), "MESSAGE");
        const auto pid = field(journal.get(), "_PID");
        std::uint64_t realtime = 0, monotonic = 0;
        sd_id128_t boot;
        if (!message || sd_journal_get_realtime_usec(journal.get(), &realtime) < 0
            || sd_journal_get_monotonic_usec(journal.get(), &monotonic, &boot) < 0)
            continue;
        entries.push_back(Entry{
            .time = QDateTime::fromMSecsSinceEpoch(qint64(realtime / 1000)),
            .message = std::string(*message),
            .writer = {bootText(boot), pid ? QByteArray(pid->data(), qsizetype(pid->size())).toLongLong() : 0},
        });
    }
    std::ranges::reverse(entries);
    return entries;
}

} // namespace MacKivo::AgentJournal
