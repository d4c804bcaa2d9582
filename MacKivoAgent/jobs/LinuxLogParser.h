#pragma once

#include "KivoWire/jobs/JobMessage.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MacKivo {

// Reads the output of the Linux build tools one line at a time: the diagnostics of GCC and Clang
// (absolute paths as xcodebuild's tools print them, and relative ones), rustc and cargo
// (`--message-format=short`), the Go compiler and the TypeScript compiler, each as a BuildIssue
// with an absolute path. A relative path is taken against the folder the tool ran in, and while
// make reports that it entered another folder ("make[1]: Entering directory '…'"), against that one.
class LinuxLogParser {
public:
    // `folder`: where relative paths start (the tool's working folder).
    explicit LinuxLogParser(QString folder = {});

    void setFolder(QString folder);

    // The diagnostic on this line, if any. Also follows make's folder changes.
    std::optional<KivoWire::BuildIssue> parse(std::string_view line);

    // What makes the line a reason for a failed job: a compiler error, an "error:" line of cargo
    // or rustc, "CMake Error…", "npm ERR!…" (the line itself, trimmed). Nothing for any other line.
    static std::optional<std::string> failureMessage(std::string_view line, const std::optional<KivoWire::BuildIssue>& issue);

private:
    std::string absolute(std::string_view path) const;

    QString m_folder;
    std::vector<QString> m_entered; // make's folders, innermost last
};

} // namespace MacKivo
