// Arbitrary bytes as lines from the hook socket, one hook event per line, folded into one tracker:
// nothing may crash, and the tracker's answers must stay consistent.
#include "KivoWire/claude/ClaudeSessionTracker.h"

#include <algorithm>
#include <cstdlib>

using namespace KivoWire;

namespace {

// An absent text counts as having no break.
bool hasLineBreak(const std::optional<std::string>& text)
{
    return text && text->find_first_of("\n\r\v\f") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    ClaudeSessionTracker tracker;
    double now = 0;
    for (const QByteArray& line : input.split('\n')) {
        const auto event = decodeJSON<ClaudeHookEvent>(line);
        if (!event)
            continue;
        // Copied before `apply`, which can change or remove the session; nullopt means the id was
        // not tracked yet.
        const auto before = tracker.sessions.contains(event->event.sessionID)
            ? std::optional(tracker.sessions.at(event->event.sessionID).state)
            : std::nullopt;
        // The clock moves one second per decoded event, so the first is applied at 1 and
        // undecodable lines take no time.
        const auto changed = tracker.apply(*event, Date{now += 1});
        const auto stored = tracker.sessions.find(event->event.sessionID);
        // An end reports no change and leaves no session under that id, even if none was tracked
        // before.
        if (event->event.hookEventName == "SessionEnd") {
            if (changed || stored != tracker.sessions.end())
                std::abort();
            continue;
        }
        if (stored == tracker.sessions.end())
            std::abort();
        if (changed && !(*changed == stored->second))
            std::abort();
        // A session is reported exactly when its state differs from the one before. A new one
        // counts as having been ready, so a first event that leaves it ready must report nothing.
        if (changed.has_value() != (stored->second.state != before.value_or(ClaudeSession::State::ready)))
            std::abort();
        const ClaudeSession& s = stored->second;
        if (hasLineBreak(s.lastPrompt) || hasLineBreak(s.lastMessage))
            std::abort();
    }
    const auto ordered = tracker.orderedSessions();
    if (ordered.size() != tracker.sessions.size())
        std::abort();
    // Ranks may not fall from one neighbour to the next, and within a rank the later `updatedAt`
    // comes first; equal times may stand either way.
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const int a = sortRank(ordered[i - 1].state);
        const int b = sortRank(ordered[i].state);
        if (a > b || (a == b && ordered[i - 1].updatedAt < ordered[i].updatedAt))
            std::abort();
    }
    // Every session survives a prune younger than its age, none an age of zero.
    tracker.prune(Date{now}, 1e9);
    if (tracker.sessions.size() != ordered.size())
        std::abort();
    // `now` has not moved since the last decoded event, so a limit of zero has to include the
    // boundary.
    tracker.prune(Date{now}, 0);
    if (!tracker.sessions.empty())
        std::abort();
    return 0;
}
