#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <QUuid>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KivoWire {

// A saved build configuration: a project or workspace (or a package folder), a scheme and an
// xcodebuild destination specifier.
struct BuildPreset {
    QUuid id;
    std::string name;
    std::string projectPath;
    std::string scheme;
    std::string destination;

    // The destinations the phone's preset editor offers before the agent sent its list.
    static const std::array<std::string_view, 4> suggestedDestinations;

    // The xcodebuild arguments selecting the project: "-workspace" or "-project" and the path, or
    // none for a package folder (xcodebuild then works on the working directory).
    std::vector<std::string> projectArguments() const;
    // The folder containing a project or workspace bundle; a package folder itself.
    std::string workingDirectory() const;
    // The device name of a simulator destination ("name=..." component), or nothing.
    std::optional<std::string> simulatorName() const;

    KIVO_FIELDS(BuildPreset, id, name, projectPath, scheme, destination)
};

enum class JobAction { build, test, run, clean };
constexpr auto jsonRawValues(JobAction)
{
    return std::array{std::pair{JobAction::build, "build"}, std::pair{JobAction::test, "test"},
                      std::pair{JobAction::run, "run"}, std::pair{JobAction::clean, "clean"}};
}
// Every action, in declaration order.
inline constexpr std::array<JobAction, 4> allJobActions = {JobAction::build, JobAction::test, JobAction::run, JobAction::clean};
// The action as a summary starts with it: "Build", "Test", "Run", "Clean".
std::string capitalisedName(JobAction action);

// One compiler or test diagnostic.
struct BuildIssue {
    enum class Severity { error, warning };
    friend constexpr auto jsonRawValues(Severity)
    {
        return std::array{std::pair{Severity::error, "error"}, std::pair{Severity::warning, "warning"}};
    }

    std::string file;
    std::int64_t line = 0; // 0 when the printed number does not fit
    std::optional<std::int64_t> column;
    Severity severity = Severity::error;
    std::string message;
    KIVO_FIELDS(BuildIssue, file, line, column, severity, message)
};

// The messages of the jobs channel.
struct JobMessage {
    // phone to agent
    struct listPresets { KIVO_CASE(listPresets) };
    struct savePreset { BuildPreset _0; KIVO_CASE(savePreset, _0) };
    struct deletePreset { QUuid _0; KIVO_CASE(deletePreset, _0) };
    struct discoverProjects { KIVO_CASE(discoverProjects) };
    struct listSchemes { std::string projectPath; KIVO_CASE(listSchemes, projectPath) };
    struct run { QUuid presetID; JobAction action; KIVO_CASE(run, presetID, action) };
    struct cancel { KIVO_CASE(cancel) };
    struct openInXcode { std::string file; std::int64_t line; KIVO_CASE(openInXcode, file, line) };
    // agent to phone
    struct presets { std::vector<BuildPreset> _0; KIVO_CASE(presets, _0) };
    struct projects { std::vector<std::string> _0; bool searching; KIVO_CASE(projects, _0, searching) };
    // (a member cannot share its struct's name in the declaration macros, hence the underscore)
    struct schemes_ { std::string projectPath; std::vector<std::string> schemes; KIVO_CASE_NAMED(schemes_, "schemes", projectPath, schemes) };
    struct destinations { std::vector<std::string> _0; KIVO_CASE(destinations, _0) };
    struct started { QUuid presetID; JobAction action; KIVO_CASE(started, presetID, action) };
    struct output { std::vector<std::string> _0; KIVO_CASE(output, _0) };
    struct issue { BuildIssue _0; KIVO_CASE(issue, _0) };
    struct finished { bool success; std::string summary; KIVO_CASE(finished, success, summary) };
    struct failed { std::string _0; KIVO_CASE(failed, _0) };
    KIVO_CASES(JobMessage, listPresets, savePreset, deletePreset, discoverProjects, listSchemes, run, cancel, openInXcode,
               presets, projects, schemes_, destinations, started, output, issue, finished, failed)
};

} // namespace KivoWire

template <>
struct std::hash<KivoWire::BuildPreset> {
    std::size_t operator()(const KivoWire::BuildPreset& preset) const noexcept;
};

template <>
struct std::hash<KivoWire::BuildIssue> {
    std::size_t operator()(const KivoWire::BuildIssue& issue) const noexcept;
};
