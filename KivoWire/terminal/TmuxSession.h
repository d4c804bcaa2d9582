#pragma once

#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/JsonCoder.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KivoWire {

// One local tmux session.
struct TmuxSession {
    std::string name;
    std::int64_t windows = 0;
    std::int64_t attachedClients = 0;
    Date lastActivity;
    KIVO_FIELDS(TmuxSession, name, windows, attachedClients, lastActivity)

    // The tmux format that parseList reads: name, window count, attached clients and last activity
    // (Unix seconds), separated by single tabs. tmux writes the tabs (and non-ASCII names) as they
    // are only when it runs with -u or in a UTF-8 locale; otherwise it turns them into "_".
    static constexpr const char* listFormat = "#{session_name}\t#{session_windows}\t#{session_attached}\t#{session_activity}";

    // The sessions in tmux's listing printed with listFormat, in line order. Lines that do not hold
    // exactly four fields, or whose numbers are empty or malformed, are skipped.
    static std::vector<TmuxSession> parseList(std::string_view text);
};

// The tmux session name used for a requested name: ASCII letters, digits, "-" and "_" stay, every
// other user-perceived character becomes one "-", and an empty name becomes "main". The result is
// always usable as one shell word.
std::string safeSessionName(std::string_view name);

} // namespace KivoWire
