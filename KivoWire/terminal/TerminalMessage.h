#pragma once

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/terminal/RemoteHost.h"
#include "KivoWire/terminal/TmuxSession.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KivoWire {

// What a terminal runs.
struct TerminalTarget {
    // Attach to (or create) the local tmux session of this name.
    struct tmux { std::string session; KIVO_CASE(tmux, session) };
    // The user's login shell.
    struct shell { KIVO_CASE(shell) };
    // ssh to `host`, straight into `tmuxSession` there when one is given.
    struct ssh { std::string host; std::optional<std::string> tmuxSession; KIVO_CASE(ssh, host, tmuxSession) };
    KIVO_CASES(TerminalTarget, tmux, shell, ssh)
};

std::size_t hashValue(const TerminalTarget& target, std::size_t seed = 0);
inline std::size_t qHash(const TerminalTarget& target, std::size_t seed = 0) { return hashValue(target, seed); }

// The messages of the terminal channel. Terminal ids are chosen by the phone and name one terminal
// within one phone connection; the terminal's bytes travel on the pty channel (see PtyFrame).
struct TerminalMessage {
    // phone to agent
    struct listSessions { KIVO_CASE(listSessions) };
    struct open {
        std::uint16_t id;
        TerminalTarget target;
        std::int64_t cols;
        std::int64_t rows;
        KIVO_CASE(open, id, target, cols, rows)
    };
    struct resize { std::uint16_t id; std::int64_t cols; std::int64_t rows; KIVO_CASE(resize, id, cols, rows) };
    struct close { std::uint16_t id; KIVO_CASE(close, id) };
    // Types `text` into a tmux pane, then Return when `pressEnter`.
    struct sendKeys { std::string pane; std::string text; bool pressEnter; KIVO_CASE(sendKeys, pane, text, pressEnter) };
    // Makes a tmux pane the current window and pane.
    struct focusPane { std::string pane; KIVO_CASE(focusPane, pane) };
    struct listHosts { KIVO_CASE(listHosts) };
    // agent to phone
    struct sessions { std::vector<TmuxSession> _0; KIVO_CASE(sessions, _0) };
    struct hosts { std::vector<RemoteHost> _0; KIVO_CASE(hosts, _0) };
    struct opened { std::uint16_t id; KIVO_CASE(opened, id) };
    // The terminal's process ended; `code` is its exit status when one is known.
    struct exited { std::uint16_t id; std::optional<std::int32_t> code; KIVO_CASE(exited, id, code) };
    // An operation failed; `id` names the terminal when the failure belongs to one (a failed open).
    struct failed { std::optional<std::uint16_t> id; std::string message; KIVO_CASE(failed, id, message) };
    KIVO_CASES(TerminalMessage, listSessions, open, resize, close, sendKeys, focusPane, listHosts, sessions, hosts,
               opened, exited, failed)
};

} // namespace KivoWire

template <>
struct std::hash<KivoWire::TerminalTarget> {
    std::size_t operator()(const KivoWire::TerminalTarget& target) const noexcept { return KivoWire::hashValue(target); }
};
