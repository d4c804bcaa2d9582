#pragma once

// The agent's own lines in the journal, as JournalLog writes them, read back for
// `nimbrel-agent log`: the lines of its earlier runs outlive the recent log of the one running.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace MacKivo::AgentJournal {

// The process that wrote an entry: its id and the boot it ran in (ids come again after a reboot).
struct Writer {
    std::string bootId;
    std::int64_t pid = 0;
    bool operator==(const Writer&) const = default;
};

struct Entry {
    QDateTime time;
    // As the journal holds it: outside text to whoever prints it.
    std::string message;
    Writer writer;
    bool operator==(const Entry&) const = default;
};

// This boot's id, as the journal records it; empty when it cannot be read.
std::string currentBoot();

// The last `count` lines of the agent's log in the journal, oldest first: the entries with the
// agent's identifier and category written under this user's id. From the local journal, or from
// the journal files in `directory` when one is given. An error when no journal can be opened; a
// journal that turns unreadable part way gives the lines read until then.
std::expected<std::vector<Entry>, QString> lastEntries(std::size_t count, const QString& directory = {});

} // namespace MacKivo::AgentJournal
