#include "MacKivoAgent/terminal/PtyBridge.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TmuxSession.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <utility>

#include <pwd.h>
#include <unistd.h>

namespace MacKivo {

using KivoWire::TerminalMessage;
using KivoWire::TerminalTarget;

namespace {

// A terminal side the phone asked for, within what a person can use: a tmux server draws every
// client's whole window, and one of 65535 × 65535 cells stalls all of the user's sessions.
std::uint16_t clampSide(std::int64_t value)
{
    return std::uint16_t(std::clamp<std::int64_t>(value, 1, PtyBridge::maxSide));
}

// The user's login shell from the user database; /bin/sh, every system's shell, when none is recorded.
QString loginShell()
{
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_shell && *user->pw_shell)
        return QString::fromLocal8Bit(user->pw_shell);
    return QStringLiteral("/bin/sh");
}

} // namespace

PtyBridge::PtyBridge(std::uint16_t id, std::shared_ptr<KivoWire::PeerLink> link, WindowSize size, const Options& options)
    : id(id), link(std::move(link)), m_options(options), m_size(size)
{
}

std::expected<PtyBridge::Command, Tmux::Failure> PtyBridge::command(const TerminalTarget& target, const Options& options)
{
    using Result = std::expected<Command, Tmux::Failure>;
    return std::visit(KivoWire::overloaded{
        [](const TerminalTarget::tmux& tmux) -> Result {
            const auto path = CommandRunner::findTool("tmux");
            if (!path)
                return std::unexpected(Tmux::Failure{Tmux::Failure::notInstalled{}});
            return Command{*path, {"-u", "new-session", "-A", "-s", QString::fromStdString(KivoWire::safeSessionName(tmux.session))}, {}};
        },
        [&options](const TerminalTarget::ssh& ssh) -> Result {
            QStringList arguments{"-t", "-o", "ServerAliveInterval=15", "--", QString::fromStdString(ssh.host)};
            if (ssh.tmuxSession)
                arguments << "command -v tmux >/dev/null && exec tmux new-session -A -s "
                                 + QString::fromStdString(KivoWire::safeSessionName(*ssh.tmuxSession)) + " || exec $SHELL -l";
            return Command{options.sshPath, arguments, {}};
        },
        [](const TerminalTarget::shell&) -> Result {
            const QString shell = loginShell();
            return Command{shell, {}, "-" + QFileInfo(shell).fileName()};
        },
    }, target.value);
}

QStringList PtyBridge::environment()
{
    QProcessEnvironment environment = CommandRunner::toolEnvironment();
    environment.insert("TERM", "xterm-256color");
    environment.insert("COLORTERM", "truecolor");
    environment.insert("TERM_PROGRAM", "MacKivo");
    environment.remove("TMUX");
    return environment.toStringList();
}

std::expected<std::shared_ptr<PtyBridge>, Tmux::Failure>
PtyBridge::create(std::uint16_t id, std::shared_ptr<KivoWire::PeerLink> link, const TerminalTarget& target,
                  std::int64_t cols, std::int64_t rows, const Options& options, StartReport report)
{
    auto command = PtyBridge::command(target, options);
    if (!command)
        return std::unexpected(command.error());

    // Deleted on the pty thread, where its timer lives.
    std::shared_ptr<PtyBridge> bridge(new PtyBridge(id, std::move(link), WindowSize{clampSide(rows), clampSide(cols)}, options),
                                      [](PtyBridge* b) { b->deleteLater(); });
    // The process holds the bridge through its callbacks until the child has ended.
    bridge->m_process = PtyProcess::create({
        .dataReceived = [bridge](QByteArray bytes) { bridge->output(std::move(bytes)); },
        .terminated = [bridge](std::optional<std::int32_t> code) {
            bridge->ended();
            bridge->link->send(TerminalMessage{TerminalMessage::exited{bridge->id, code}}, KivoWire::Channel::terminal);
        },
        .windowSize = [raw = bridge.get()] { return raw->m_size; },
        .inputWaiting = [raw = bridge.get()](qint64 bytes) { raw->inputWaiting(bytes); },
    });
    bridge->moveToThread(PtyProcess::thread());
    // Starting waits for the child's exec: on the pty thread, ahead of any input, resize or hang-up
    // queued after it, and before the first output is read.
    QMetaObject::invokeMethod(bridge.get(), [bridge, command = std::move(*command), report = std::move(report)] {
        const bool started = bridge->m_process->start(command.executable, command.arguments, environment(),
                                                      command.argumentZero, Paths::home());
        if (started) {
            bridge->link->send(TerminalMessage{TerminalMessage::opened{bridge->id}}, KivoWire::Channel::terminal);
        } else {
            const Tmux::Failure failure{Tmux::Failure::command{"Couldn't start " + command.executable}};
            bridge->link->send(TerminalMessage{TerminalMessage::failed{bridge->id, failure.description().toStdString()}},
                               KivoWire::Channel::terminal);
        }
        if (report)
            report(started);
    }, Qt::QueuedConnection);
    return bridge;
}

void PtyBridge::resize(std::int64_t rows, std::int64_t cols)
{
    QMetaObject::invokeMethod(this, [this, size = WindowSize{clampSide(rows), clampSide(cols)}] {
        m_size = size;
        if (m_process->running())
            m_process->resize(size);
    }, Qt::QueuedConnection);
}

void PtyBridge::send(QByteArray bytes) { m_process->send(std::move(bytes)); }

void PtyBridge::terminate() { m_process->terminate(); }

void PtyBridge::output(QByteArray bytes)
{
    link->send(KivoWire::PtyFrame::encode(id, bytes));
    if (link->queuedBytes() <= m_options.highWater)
        return;
    m_process->setReading(false);
    if (!m_drain) {
        m_drain = new QTimer(this);
        m_drain->setInterval(m_options.drainCheck);
        connect(m_drain, &QTimer::timeout, this, &PtyBridge::checkDrain);
    }
    m_drain->start();
}

void PtyBridge::inputWaiting(qint64 bytes)
{
    if (bytes > m_inputPeak)
        m_inputPeak = bytes;
    if (!m_pausedPhone && bytes > m_options.inputHighWater) {
        m_pausedPhone = true;
        link->pauseReading();
    } else if (m_pausedPhone && bytes <= m_options.inputLowWater) {
        m_pausedPhone = false;
        link->resumeReading();
    }
}

void PtyBridge::ended()
{
    if (m_drain)
        m_drain->stop();
    if (std::exchange(m_pausedPhone, false))
        link->resumeReading();
}

void PtyBridge::checkDrain()
{
    if (link->queuedBytes() > m_options.lowWater)
        return;
    m_drain->stop();
    m_process->setReading(true);
}

} // namespace MacKivo
