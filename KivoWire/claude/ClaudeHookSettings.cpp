/*
 * Edits a settings value that is passed in and handed back. Installing first runs the removal and
 * then appends a new group per event, so a repeated install adds no duplicates and a changed
 * command replaces the old one. Removal and the check both recognise the agent's entries through
 * isAgentEntry, and removal leaves values of an unexpected shape alone.
 */
#include "KivoWire/claude/ClaudeHookSettings.h"

#include <algorithm>

namespace KivoWire::ClaudeHookSettings {

namespace {

using json = nlohmann::json;

// An empty array passes too, so removing treats an event holding [] as a list with no groups left
// and erases it.
bool isListOfObjects(const json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

// A substring match, so an entry installed earlier with another path or other arguments is still
// found. The string test comes first because get_ref throws on another type.
bool isAgentEntry(const json& entry)
{
    const auto command = entry.find("command");
    return command != entry.end() && command->is_string()
        && command->get_ref<const std::string&>().find(marker) != std::string::npos;
}

// The groups of one event without the agent's entries, or nothing when no group is left.
json keptGroups(const json& groups)
{
    json kept = json::array();
    for (const json& group : groups) {
        const auto entries = group.find("hooks");
        if (entries == group.end() || !isListOfObjects(*entries)) {
            kept.push_back(group);
            continue;
        }
        json remaining = json::array();
        for (const json& entry : *entries) {
            if (!isAgentEntry(entry))
                remaining.push_back(entry);
        }
        // This also drops a group whose list was empty from the start.
        if (remaining.empty())
            continue;
        // Copying the group first keeps its members other than "hooks".
        json shortened = group;
        shortened["hooks"] = std::move(remaining);
        kept.push_back(std::move(shortened));
    }
    return kept;
}

} // namespace

// `command` must contain `marker`: without it, the new entries would not be recognised later, and
// a second install would add them again.
json installing(std::string_view command, json settings)
{
    settings = removing(std::move(settings));
    if (!settings.is_object())
        settings = json::object();

    json hooks = json::object();
    if (const auto found = settings.find("hooks"); found != settings.end() && found->is_object())
        hooks = std::move(*found);

    for (const std::string_view event : events) {
        const std::string key(event);
        json groups = json::array();
        if (const auto found = hooks.find(key); found != hooks.end() && isListOfObjects(*found))
            groups = std::move(*found);
        groups.push_back(json{{"hooks", json::array({json{{"type", "command"}, {"command", command}, {"timeout", 5}}})}});
        hooks[key] = std::move(groups);
    }
    settings["hooks"] = std::move(hooks);
    return settings;
}

json removing(json settings)
{
    if (!settings.is_object())
        return settings;
    const auto found = settings.find("hooks");
    if (found == settings.end() || !found->is_object())
        return settings;

    json& hooks = *found;
    for (auto it = hooks.begin(); it != hooks.end();) {
        if (!isListOfObjects(*it)) {
            ++it;
            continue;
        }
        json kept = keptGroups(*it);
        if (kept.empty()) {
            // erase returns the iterator to the next event, so this branch must not advance it.
            it = hooks.erase(it);
        } else {
            *it = std::move(kept);
            ++it;
        }
    }
    // `found` is still valid here, as the loop changed the contents of the "hooks" object and not
    // the settings object around it.
    if (hooks.empty())
        settings.erase(found);
    return settings;
}

bool containsHooks(const json& settings)
{
    if (!settings.is_object())
        return false;
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object())
        return false;
    return std::all_of(events.begin(), events.end(), [&](std::string_view event) {
        const auto groups = hooks->find(event);
        if (groups == hooks->end() || !isListOfObjects(*groups))
            return false;
        return std::any_of(groups->begin(), groups->end(), [](const json& group) {
            const auto entries = group.find("hooks");
            return entries != group.end() && isListOfObjects(*entries)
                && std::any_of(entries->begin(), entries->end(), isAgentEntry);
        });
    });
}

} // namespace KivoWire::ClaudeHookSettings
