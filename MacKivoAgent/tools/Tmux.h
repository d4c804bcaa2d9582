#pragma once

#include "KivoWire/terminal/TmuxSession.h"

#include <QString>

#include <QCoroTask>

#include <expected>
#include <optional>
#include <variant>
#include <vector>

// The tmux operations a phone asks for, each one or two runs of the tmux tool found by
// CommandRunner::findTool (looked up on every call). Every command runs with -u, so that tmux writes
// tabs and non-ASCII names as they are whatever the agent's locale. Arguments go to tmux as they
// are: pane targets and typed text are neither quoted nor escaped. Call on the main thread.
namespace MacKivo::Tmux {

struct Failure {
    struct command { QString _0; bool operator==(const command&) const = default; };
    struct notInstalled { bool operator==(const notInstalled&) const = default; };
    std::variant<command, notInstalled> value;

    // What the phone is shown: the command's text, or how to install tmux.
    QString description() const;
    bool operator==(const Failure&) const = default;
};

inline constexpr const char* notInstalledText = "tmux isn't installed. Install it with apt: sudo apt install tmux";

// The local sessions; an empty list when tmux answers with a failure (no server running).
QCoro::Task<std::expected<std::vector<KivoWire::TmuxSession>, Failure>> listSessions();
// Types `text` literally into `pane`, then Enter when asked; the Enter is not sent when the typing
// fails. Empty text without Enter runs nothing.
QCoro::Task<std::expected<void, Failure>> sendKeys(QString pane, QString text, bool pressEnter);
// Makes the pane's window the current one, then the pane.
QCoro::Task<std::expected<void, Failure>> focusPane(QString pane);
// The name of the session that owns `pane`; nothing when tmux is missing, does not know the pane or
// prints nothing. Fails only when tmux cannot be launched.
QCoro::Task<std::expected<std::optional<QString>, Failure>> sessionName(QString pane);

} // namespace MacKivo::Tmux
