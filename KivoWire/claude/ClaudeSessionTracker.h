#pragma once

#include "KivoWire/claude/ClaudeHookEvent.h"
#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/JSONValue.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KivoWire {

// Folds hook events into sessions. A plain value: no clock, no threads; callers pass the time in.
struct ClaudeSessionTracker {
    std::map<std::string, ClaudeSession> sessions; // by session id

    // Folds one event in. Returns the updated session when its state changed, nothing otherwise
    // (and nothing for "SessionEnd", which removes the session).
    std::optional<ClaudeSession> apply(const ClaudeHookEvent& event, Date now);

    // Keeps only the sessions updated less than `maxAge` seconds before `now`.
    void prune(Date now, double maxAge);

    // Every session, the ones needing permission first, then waiting, working and ready; within a
    // state the most recently updated first (ties by id, so the order is stable between calls).
    std::vector<ClaudeSession> orderedSessions() const;

    // Sets `tmuxSession` on every session running in `pane`.
    void assignTmuxSession(const std::optional<std::string>& name, const std::string& pane);

    bool operator==(const ClaudeSessionTracker&) const = default;
};

// The one-line permission detail of a tool: "Bash: npm test", "Wants to use Edit" or "Wants permission".
std::string permissionSummary(const std::optional<std::string>& toolName,
                              const std::optional<std::map<std::string, JSONValue>>& toolInput);

// `text` on one line (every kind of line break joins its non-empty lines with one space), trimmed of
// horizontal white space and cut to at most `limit` user-perceived characters, the last of which is
// "…" when it was cut.
std::string clip(std::string_view text, std::size_t limit);

} // namespace KivoWire
