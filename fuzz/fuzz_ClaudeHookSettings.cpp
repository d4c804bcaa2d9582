// Arbitrary JSON objects as Claude Code settings: installing gives settings with the hooks, doing it
// again changes nothing, and removing afterwards leaves none of the agent's entries anywhere.
#include "KivoWire/claude/ClaudeHookSettings.h"

#include <cstdlib>

using namespace KivoWire;
using nlohmann::json;

namespace {

// Whether any list of groups under "hooks" still holds an entry of the agent's.
bool holdsAgentEntry(const json& settings)
{
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object())
        return false;
    for (const json& groups : *hooks) {
        if (!groups.is_array())
            continue;
        for (const json& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array())
                continue;
            for (const json& entry : group["hooks"]) {
                if (entry.is_object() && entry.contains("command") && entry["command"].is_string()
                    && entry["command"].get<std::string>().find(ClaudeHookSettings::marker) != std::string::npos) {
                    // Only groups in a list of objects are the agent's to clean up.
                    bool listOfObjects = true;
                    for (const json& g : groups)
                        listOfObjects = listOfObjects && g.is_object();
                    bool entriesAreObjects = true;
                    for (const json& e : group["hooks"])
                        entriesAreObjects = entriesAreObjects && e.is_object();
                    if (listOfObjects && entriesAreObjects)
                        return true;
                }
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const json settings = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (!settings.is_object())
        return 0;
    const std::string command = "\"/home/u/.local/share/MacKivo/claude-hook\"";
    const json installed = ClaudeHookSettings::installing(command, settings);
    if (!ClaudeHookSettings::containsHooks(installed))
        std::abort();
    if (ClaudeHookSettings::installing(command, installed) != installed)
        std::abort();
    const json removed = ClaudeHookSettings::removing(installed);
    if (ClaudeHookSettings::containsHooks(removed) || holdsAgentEntry(removed))
        std::abort();
    if (ClaudeHookSettings::removing(removed) != removed)
        std::abort();
    // Members other than "hooks" pass through.
    for (const auto& [key, value] : settings.items()) {
        if (key != "hooks" && (!removed.contains(key) || removed[key] != value))
            std::abort();
    }
    return 0;
}
