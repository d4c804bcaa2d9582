#pragma once

#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/JsonCoder.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KivoWire {

// What the agent knows about one Claude Code session; phones see a list of these.
struct ClaudeSession {
    enum class State { ready, working, needsPermission, waiting };
    friend constexpr auto jsonRawValues(State)
    {
        return std::array{std::pair{State::ready, "ready"}, std::pair{State::working, "working"},
                          std::pair{State::needsPermission, "needsPermission"}, std::pair{State::waiting, "waiting"}};
    }
    // Whether the session waits for the user (a push notification goes out on entering such a state).
    friend constexpr bool needsUser(State state) { return state == State::needsPermission || state == State::waiting; }
    // Sessions are listed by this rank, lowest first: the ones that need the user on top.
    friend constexpr int sortRank(State state)
    {
        switch (state) {
        case State::needsPermission: return 0;
        case State::waiting: return 1;
        case State::working: return 2;
        case State::ready: return 3;
        }
        return 3;
    }

    std::string id;                         // Claude Code's session id
    std::string cwd;                        // "" while unknown
    std::optional<std::string> title;
    State state = State::ready;
    std::optional<std::string> detail;      // one line on what the session does or wants
    std::optional<std::string> lastMessage; // clipped last assistant message
    std::optional<std::string> lastPrompt;  // clipped last user prompt
    std::optional<std::string> tmuxPane;
    std::optional<std::string> tmuxSession;
    Date updatedAt;                         // the last hook event for this session

    // The last component of `cwd` ("orbit" for "/home/ada/src/orbit/"), or `cwd` itself when it has none.
    std::string projectName() const;

    KIVO_FIELDS(ClaudeSession, id, cwd, title, state, detail, lastMessage, lastPrompt, tmuxPane, tmuxSession, updatedAt)
};

// The messages of the claude channel.
struct ClaudeMessage {
    struct sessions { std::vector<ClaudeSession> _0; KIVO_CASE(sessions, _0) }; // agent to phone
    struct subscribe { KIVO_CASE(subscribe) };                                  // phone to agent
    KIVO_CASES(ClaudeMessage, sessions, subscribe)
};

} // namespace KivoWire
