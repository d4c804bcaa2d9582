/*
 * Turns hook events into a map of sessions and their states. apply finds or creates the entry by
 * session id, takes over the fields the event carries, sets the state by event name, and returns
 * the session when that state changed. Texts are shortened before they are stored, by cut or by
 * clip. The other methods expire old entries, list copies in display order and fill in tmux
 * session names. No lock is taken here, so calls on one tracker must not overlap.
 */
#include "KivoWire/claude/ClaudeSessionTracker.h"

#include "KivoWire/coding/Text.h"

#include <QString>

#include <algorithm>
#include <array>

namespace KivoWire {

namespace {

using State = ClaudeSession::State;

constexpr std::size_t promptLimit = 200;
constexpr std::size_t messageLimit = 600;
constexpr std::size_t toolValueLimit = 160;
// The most bytes any other text of a session keeps: far above a real path, title or message, and
// small enough that a full list of sessions stays well within one message.
constexpr std::size_t fieldLimit = 4096;

std::string cut(std::string_view text) { return std::string(Text::prefixOfAtMost(text, fieldLimit)); }

std::optional<std::string> cutOptional(const std::optional<std::string>& text)
{
    return text ? std::optional(cut(*text)) : std::nullopt;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<std::string> clipped(const std::optional<std::string>& text, std::size_t limit)
{
    if (!text)
        return std::nullopt;
    return clip(*text, limit);
}

// 0x0A to 0x0D are LF, VT, FF and CR; the others are NEL and the Unicode line and paragraph
// separators.
bool isLineBreak(char16_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

std::optional<ClaudeSession> ClaudeSessionTracker::apply(const ClaudeHookEvent& event, Date now)
{
    const auto& p = event.event;
    const std::string& name = p.hookEventName;
    if (name == "SessionEnd") {
        // The id is cut just as it is on insertion below; otherwise an overlong one would not be
        // found. The end of a session is not reported through the return value.
        sessions.erase(cut(p.sessionID));
        return std::nullopt;
    }

    // An event other than SessionEnd creates a missing session, so tracking can begin in the
    // middle of one.
    auto [at, created] = sessions.try_emplace(cut(p.sessionID));
    ClaudeSession& session = at->second;
    if (created) {
        session.id = at->first;
        session.cwd = cut(p.cwd.value_or(std::string()));
        session.state = State::ready;
        session.updatedAt = now;
    }
    // Read after creation, so a new session counts as having been ready: SessionStart on it
    // returns nothing, while UserPromptSubmit returns it as working.
    const State before = session.state;

    // A missing or empty cwd, title or pane leaves the value from an earlier event in place.
    if (nonEmpty(p.cwd))
        session.cwd = cut(*p.cwd);
    if (nonEmpty(p.sessionTitle))
        session.title = cutOptional(p.sessionTitle);
    if (nonEmpty(event.tmuxPane))
        session.tmuxPane = cutOptional(event.tmuxPane);
    // Set even when the state stays the same, since prune measures age from here.
    session.updatedAt = now;

    if (name == "SessionStart") {
        session.state = State::ready;
        session.detail.reset();
    } else if (name == "UserPromptSubmit") {
        session.state = State::working;
        session.detail.reset();
        // An event without a prompt clears the previous one.
        session.lastPrompt = clipped(p.prompt, promptLimit);
    } else if (name == "PreToolUse") {
        session.state = State::working;
        session.detail = p.toolName ? std::optional(cut("Using " + *p.toolName)) : std::nullopt;
    } else if (name == "PermissionRequest") {
        session.state = State::needsPermission;
        session.detail = cut(permissionSummary(p.toolName, p.toolInput));
    } else if (name == "Notification" && p.notificationType) {
        // A type not named below changes neither state nor detail.
        const std::string& type = *p.notificationType;
        // After a PermissionRequest that set "Bash: ls", this keeps that text and the state, so
        // apply returns nothing.
        if (type == "permission_prompt") {
            // Keep the richer text of a preceding PermissionRequest.
            if (!(before == State::needsPermission && session.detail))
                session.detail = cutOptional(p.message);
            session.state = State::needsPermission;
        } else if (type == "idle_prompt" || type == "agent_needs_input" || type == "elicitation_dialog") {
            session.state = State::waiting;
            session.detail = cutOptional(p.message);
        }
    } else if (name == "Stop") {
        session.state = State::waiting;
        session.detail.reset();
        session.lastMessage = clipped(p.lastAssistantMessage, messageLimit);
    }

    // A change of detail or title alone is stored but not returned: a second PreToolUse in a row
    // updates the tool name and gives nothing.
    if (session.state == before)
        return std::nullopt;
    return session;
}

void ClaudeSessionTracker::prune(Date now, double maxAge)
{
    // Written as a negation so that a session exactly `maxAge` old goes, and so does one whose
    // comparison involves NaN.
    std::erase_if(sessions, [&](const auto& entry) { return !(now.secondsSince(entry.second.updatedAt) < maxAge); });
}

std::vector<ClaudeSession> ClaudeSessionTracker::orderedSessions() const
{
    // Sorting pointers moves no strings about; the sessions are copied once, in their final order.
    std::vector<const ClaudeSession*> order;
    order.reserve(sessions.size());
    for (const auto& [id, session] : sessions)
        order.push_back(&session);
    std::sort(order.begin(), order.end(), [](const ClaudeSession* a, const ClaudeSession* b) {
        const int rankA = sortRank(a->state);
        const int rankB = sortRank(b->state);
        if (rankA != rankB)
            return rankA < rankB;
        // Within one rank the most recently updated comes first; the id settles equal times, so
        // the order does not vary between calls.
        if (a->updatedAt != b->updatedAt)
            return a->updatedAt > b->updatedAt;
        return a->id < b->id;
    });
    std::vector<ClaudeSession> result;
    result.reserve(order.size());
    for (const ClaudeSession* session : order)
        result.push_back(*session);
    return result;
}

// Several sessions may share a pane, and they all get the name; passing no name clears it.
void ClaudeSessionTracker::assignTmuxSession(const std::optional<std::string>& name, const std::string& pane)
{
    for (auto& [id, session] : sessions) {
        if (session.tmuxPane && *session.tmuxPane == pane)
            session.tmuxSession = cutOptional(name);
    }
}

std::string permissionSummary(const std::optional<std::string>& toolName,
                              const std::optional<std::map<std::string, JSONValue>>& toolInput)
{
    if (!toolName)
        return "Wants permission";
    if (toolInput) {
        // The order is a preference: with both "command" and "file_path" present, the command is
        // shown. A value that is not a string is passed over for the next key. Tool "Bash" with
        // the command "ls" gives "Bash: ls".
        for (const char* key : {"command", "file_path", "url", "pattern"}) {
            const auto found = toolInput->find(key);
            if (found == toolInput->end())
                continue;
            if (const auto* text = std::get_if<JSONValue::string>(&found->second.value))
                return *toolName + ": " + clip(text->_0, toolValueLimit);
        }
    }
    return "Wants to use " + *toolName;
}

// Makes one line of `text` with at most `limit` user-perceived characters, the ellipsis included.
// Line breaks are joined first and the ends trimmed next, so neither uses up the limit.
std::string clip(std::string_view text, std::size_t limit)
{
    const QString input = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QString joined;
    joined.reserve(input.size());
    qsizetype pieceStart = 0;
    const auto takePiece = [&](qsizetype end) {
        // Empty pieces add no space, so "a\n\nb" becomes "a b" and a leading line break leaves
        // nothing behind.
        if (end > pieceStart) {
            if (!joined.isEmpty())
                joined += u' ';
            joined += QStringView(input).sliced(pieceStart, end - pieceStart);
        }
    };
    for (qsizetype i = 0; i < input.size(); ++i) {
        const char16_t c = input[i].unicode();
        if (!isLineBreak(c))
            continue;
        takePiece(i);
        if (c == u'\r' && i + 1 < input.size() && input[i + 1] == u'\n')
            ++i;
        pieceStart = i + 1;
    }
    takePiece(input.size());

    qsizetype first = 0;
    qsizetype last = joined.size();
    while (first < last && Text::isHorizontalSpace(joined[first].unicode()))
        ++first;
    while (last > first && Text::isHorizontalSpace(joined[last - 1].unicode()))
        --last;
    const QString trimmed = joined.sliced(first, last - first);
    // A UTF-16 unit count within the limit cannot hold more user-perceived characters than that.
    if (std::size_t(trimmed.size()) <= limit)
        return trimmed.toStdString();
    if (limit == 0)
        return {};

    const std::vector<qsizetype> ends = Text::graphemeEnds(trimmed);
    // Text over the limit in UTF-16 units can still fit in characters: with a limit of 1, a single
    // emoji of two units stays whole.
    if (ends.size() <= limit)
        return trimmed.toStdString();
    // For "abcde" and a limit of 3, the ends are 1 to 5, so the cut is ends[1] = 2 and the result
    // is "ab…". A limit of 1 is handled apart because limit - 2 would wrap around; it leaves just
    // the ellipsis.
    const qsizetype cut = limit == 1 ? 0 : ends[limit - 2]; // the end of the first limit - 1 characters
    return (trimmed.first(cut) + QChar(0x2026)).toStdString();
}

} // namespace KivoWire
