/*
 * Hashes a terminal target by mixing in the index of its case first, then the strings that case
 * holds.
 */
#include "KivoWire/terminal/TerminalMessage.h"

#include <QHashFunctions>

namespace KivoWire {

namespace {

std::size_t hashText(std::size_t seed, const std::string& text)
{
    return qHashMulti(seed, QByteArrayView(text.data(), qsizetype(text.size())));
}

} // namespace

std::size_t hashValue(const TerminalTarget& target, std::size_t seed)
{
    seed = qHashMulti(seed, target.value.index());
    if (const auto* tmux = std::get_if<TerminalTarget::tmux>(&target.value))
        return hashText(seed, tmux->session);
    if (const auto* ssh = std::get_if<TerminalTarget::ssh>(&target.value)) {
        seed = hashText(seed, ssh->host);
        // The 1 or 0 marks whether a session is given, so a missing one and an empty name feed the
        // hash differently.
        return ssh->tmuxSession ? hashText(qHashMulti(seed, 1), *ssh->tmuxSession) : qHashMulti(seed, 0);
    }
    return seed;
}

} // namespace KivoWire
