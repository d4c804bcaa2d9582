// Arbitrary bytes as the output of a Linux build, line by line, through one parser (which follows
// make's folder changes across lines) and the failure-reason check.
#include "MacKivoAgent/jobs/LinuxLogParser.h"

#include <cstdlib>
#include <string_view>

using namespace MacKivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    LinuxLogParser parser(QStringLiteral("/work/project"));
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        const auto issue = parser.parse(line);
        // Every path the phone gets is absolute.
        if (issue && (!issue->file.starts_with('/') || issue->message.empty() || issue->line < 0 || (issue->column && *issue->column < 0)))
            std::abort();
        if (const auto reason = LinuxLogParser::failureMessage(line, issue); reason && reason->empty())
            std::abort();
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    return 0;
}
