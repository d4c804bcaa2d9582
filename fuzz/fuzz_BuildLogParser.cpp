// Arbitrary bytes as build output, line by line, through both parser functions.
#include "KivoWire/jobs/BuildLogParser.h"

#include <cstdlib>
#include <string_view>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto newline = rest.find('\n');
        // Without a newline left, `newline` is npos and substr takes everything remaining, so an
        // unterminated last line is parsed too.
        const std::string_view line = rest.substr(0, newline);
        if (const auto issue = BuildLogParser::parse(line)) {
            if (issue->file.empty() || issue->message.empty() || issue->line < 0 || (issue->column && *issue->column < 0))
                std::abort();
        }
        // A reason may come only from a line that starts with `errorPrefix`, and it must hold some
        // text.
        if (const auto message = BuildLogParser::failureMessage(line)) {
            if (message->empty() || !line.starts_with(BuildLogParser::errorPrefix))
                std::abort();
        }
        if (newline == std::string_view::npos)
            break;
        // Drops the newline as well; "a\n" therefore gives "a", then one empty line.
        rest.remove_prefix(newline + 1);
    }
    return 0;
}
