/*
 * Derives what a build needs from a preset's plain strings, and supplies hashes for presets and
 * issues. The project path's suffix decides both the xcodebuild arguments and the working
 * directory, and the simulator name is picked out of the destination text. These helpers work on
 * the text alone and never look at the disk.
 */
#include "KivoWire/jobs/JobMessage.h"

#include "KivoWire/coding/Text.h"

#include <QHashFunctions>

namespace KivoWire {

namespace {

bool isBundle(std::string_view path) { return path.ends_with(".xcodeproj") || path.ends_with(".xcworkspace"); }

template <class T>
void combine(std::size_t& seed, const T& value)
{
    // The shifted seed is mixed in with each value, so the order of calls affects the result:
    // swapping a preset's name and scheme generally changes its hash.
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

} // namespace

std::string capitalisedName(JobAction action)
{
    std::string text = Json::rawValue(action).value_or("");
    // Relies on the raw value starting with a lower-case ASCII letter, as all four do: 'b' - 'a' +
    // 'A' is 'B'.
    if (!text.empty())
        text[0] = char(text[0] - 'a' + 'A');
    return text;
}

const std::array<std::string_view, 4> BuildPreset::suggestedDestinations = {
    "platform=iOS Simulator,name=iPhone Kivo",
    "platform=iOS Simulator,name=iPhone 18 Pro",
    "platform=iOS Simulator,name=iPad Pro 13-inch (M5)",
    "platform=macOS",
};

std::vector<std::string> BuildPreset::projectArguments() const
{
    if (projectPath.ends_with(".xcworkspace"))
        return {"-workspace", projectPath};
    if (projectPath.ends_with(".xcodeproj"))
        return {"-project", projectPath};
    return {};
}

std::string BuildPreset::workingDirectory() const
{
    if (!isBundle(projectPath))
        return projectPath;
    // The path without its last component, as a POSIX path: "/a/b/App.xcodeproj/" gives "/a/b".
    std::string_view path = projectPath;
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    // A bare "App.xcodeproj" names no folder, so the result is empty.
    if (slash == std::string_view::npos)
        return {};
    // For "/App.xcodeproj" the cut below would leave an empty string instead of the root.
    if (slash == 0)
        return "/";
    path = path.substr(0, slash);
    // Doubled separators leave a slash behind: "/a//App.xcodeproj" is cut to "/a/" and then to
    // "/a". The size test keeps a lone "/".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

std::optional<std::string> BuildPreset::simulatorName() const
{
    if (destination.find("Simulator") == std::string::npos)
        return std::nullopt;
    std::string_view rest = destination;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (piece.empty())
            continue;
        const auto equals = piece.find('=');
        // A piece needs text on both sides of its first "=", so "name=" is passed over and the
        // search goes on. Later "=" signs stay in the value.
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size())
            continue; // one part only
        const std::string_view key = Text::trimmingHorizontalSpace(piece.substr(0, equals));
        const std::string_view value = Text::trimmingHorizontalSpace(piece.substr(equals + 1));
        if (key == "name")
            return std::string(value);
    }
    return std::nullopt;
}

} // namespace KivoWire

std::size_t std::hash<KivoWire::BuildPreset>::operator()(const KivoWire::BuildPreset& preset) const noexcept
{
    std::size_t seed = qHash(preset.id);
    KivoWire::combine(seed, preset.name);
    KivoWire::combine(seed, preset.projectPath);
    KivoWire::combine(seed, preset.scheme);
    KivoWire::combine(seed, preset.destination);
    return seed;
}

std::size_t std::hash<KivoWire::BuildIssue>::operator()(const KivoWire::BuildIssue& issue) const noexcept
{
    std::size_t seed = std::hash<std::string>{}(issue.file);
    KivoWire::combine(seed, issue.line);
    KivoWire::combine(seed, issue.column.value_or(-1));
    // Tells a missing column from a real -1, which the line above feeds in as the same number.
    KivoWire::combine(seed, issue.column.has_value());
    KivoWire::combine(seed, static_cast<int>(issue.severity));
    KivoWire::combine(seed, issue.message);
    return seed;
}
