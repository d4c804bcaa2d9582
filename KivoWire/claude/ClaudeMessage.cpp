/*
 * Derives a session's short project name from its working directory path.
 */
#include "KivoWire/claude/ClaudeMessage.h"

namespace KivoWire {

std::string ClaudeSession::projectName() const
{
    std::string_view path = cwd;
    // One slash is left of "/", so `last` is empty and `cwd` is returned.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() ? cwd : std::string(last);
}

} // namespace KivoWire
