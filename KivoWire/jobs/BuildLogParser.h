#pragma once

#include "KivoWire/jobs/JobMessage.h"

#include <optional>
#include <string>
#include <string_view>

// Reads xcodebuild's output one line at a time (without its line break). Stateless.
namespace KivoWire::BuildLogParser {

// The compiler diagnostic ("/path/file.swift:12:5: error: message") or test failure
// ("... recorded an issue at file.swift:12:5: message") on this line, if any.
std::optional<BuildIssue> parse(std::string_view line);

// For an "xcodebuild: error: " line, what to tell the user: advice for the two common mistakes
// (no matching destination, no such scheme), otherwise the error text itself.
std::optional<std::string> failureMessage(std::string_view line);

inline constexpr std::string_view errorPrefix = "xcodebuild: error: ";
inline constexpr std::string_view destinationAdvice =
    "No simulator or device matches this preset's destination, or it runs an older OS than the project needs. "
    "Edit the preset and pick a destination from the list.";
inline constexpr std::string_view schemeAdvice =
    "The project has no scheme with that name. Edit the preset and pick its scheme again.";

} // namespace KivoWire::BuildLogParser
