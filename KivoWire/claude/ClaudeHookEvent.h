#pragma once

#include "KivoWire/coding/JSONValue.h"
#include "KivoWire/coding/JsonCoder.h"

#include <map>
#include <optional>
#include <string>

namespace KivoWire {

// One message from the hook script: the tmux pane the session runs in and the hook's own JSON.
// Decode-only. Members the agent does not read are ignored.
struct ClaudeHookEvent {
    // The object Claude Code writes to the hook command's standard input.
    struct Payload {
        std::string hookEventName;
        std::string sessionID;
        std::optional<std::string> cwd;
        std::optional<std::string> sessionTitle;
        std::optional<std::string> prompt;
        std::optional<std::string> message;
        std::optional<std::string> notificationType;
        std::optional<std::string> toolName;
        std::optional<std::map<std::string, JSONValue>> toolInput;
        std::optional<std::string> lastAssistantMessage;

        static constexpr auto jsonFields()
        {
            using Json::field;
            return std::tuple{
                field("hook_event_name", &Payload::hookEventName),
                field("session_id", &Payload::sessionID),
                field("cwd", &Payload::cwd),
                field("session_title", &Payload::sessionTitle),
                field("prompt", &Payload::prompt),
                field("message", &Payload::message),
                field("notification_type", &Payload::notificationType),
                field("tool_name", &Payload::toolName),
                field("tool_input", &Payload::toolInput),
                field("last_assistant_message", &Payload::lastAssistantMessage),
            };
        }
        bool operator==(const Payload&) const = default;
    };

    // "" outside tmux.
    std::optional<std::string> tmuxPane;
    Payload event;

    static constexpr auto jsonFields()
    {
        return std::tuple{Json::field("tmux_pane", &ClaudeHookEvent::tmuxPane), Json::field("event", &ClaudeHookEvent::event)};
    }
    bool operator==(const ClaudeHookEvent&) const = default;
};

} // namespace KivoWire
