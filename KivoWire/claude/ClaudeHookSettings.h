#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

// Adds the agent's hook to Claude Code's user settings object, or takes it out, leaving every other
// tool's hooks and every other setting as they are.
//
// The shape Claude Code reads: "hooks" is an object from hook event names to lists of groups; a
// group is an object with a "hooks" list of entries; the agent's entries are exactly
// {"type":"command","command":C,"timeout":5} and its groups hold nothing else. An entry is the
// agent's when its "command" text contains `marker`.
//
// The settings value is a JSON object; installing into anything else starts from an empty object.
namespace KivoWire::ClaudeHookSettings {

inline constexpr std::array<std::string_view, 7> events = {
    "SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "Notification", "Stop",
};

inline constexpr std::string_view marker = "MacKivo/claude-hook";

// The settings with the agent's entries removed and then added once for each of `events`, each in
// a group of its own after the groups already there. Installing twice gives the same as once.
nlohmann::json installing(std::string_view command, nlohmann::json settings);

// The settings without any of the agent's entries; groups, events and "hooks" left empty go too.
nlohmann::json removing(nlohmann::json settings);

// Whether every one of `events` has at least one of the agent's entries.
bool containsHooks(const nlohmann::json& settings);

} // namespace KivoWire::ClaudeHookSettings
