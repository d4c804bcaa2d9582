// nimbrel-phone's terminal commands: tmux sessions, ssh hosts, an interactive terminal, and typing
// into or focusing a tmux pane.
#include "PhoneCommand.h"
#include "Printable.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QDateTime>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <fnmatch.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace KivoPhone {

using KivoWire::Channel;
using KivoWire::TerminalMessage;
using KivoWire::TerminalTarget;
using State = KivoWire::PhoneClient::State;

namespace {

using Printable::visible;

struct WindowSizeGuess {
    std::int64_t cols = 80;
    std::int64_t rows = 24;
};

// SIGWINCH, SIGTERM, SIGHUP and SIGINT as bytes on a socket the event loop watches.
int signalSocket[2] = {-1, -1};
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalSocket[1], &byte, 1);
}

bool writeAll(int fd, const QByteArray& bytes);

// The local terminal in raw mode while the remote one runs; restored by `restore`, at exit too.
// Unless the remote program ended on its own, what it may have switched on at the local terminal
// goes back too (the alternate screen, the cursor, mouse reports, keypad and paste modes), and the
// cursor starts a line of its own, so that what is printed next reads as it should.
struct RawMode {
    static inline bool active = false;
    static inline termios saved{};
    static inline int fd = -1;
    static inline int screen = -1;
    static inline bool alternateScreen = false;
    static inline bool remoteEnded = false;

    static void enter(int terminal, int output)
    {
        if (active || ::tcgetattr(terminal, &saved) != 0)
            return;
        termios raw = saved;
        ::cfmakeraw(&raw);
        if (::tcsetattr(terminal, TCSAFLUSH, &raw) != 0)
            return;
        fd = terminal;
        screen = output;
        alternateScreen = remoteEnded = false;
        active = true;
        static const bool registered = [] { return std::atexit(restore) == 0; }();
        (void)registered;
    }
    // Follows the remote program's switches between the screens in the bytes it writes.
    static void wrote(const QByteArray& bytes)
    {
        if (!active)
            return;
        qsizetype on = -1, off = -1;
        for (const char* mode : {"\x1b[?1049", "\x1b[?1047", "\x1b[?47"}) {
            on = std::max(on, bytes.lastIndexOf(QByteArray(mode) + 'h'));
            off = std::max(off, bytes.lastIndexOf(QByteArray(mode) + 'l'));
        }
        if (on != off)
            alternateScreen = on > off;
    }
    static void restore()
    {
        if (!active)
            return;
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        active = false;
        if (remoteEnded)
            return;
        QByteArray reset = "\x1b[0m\x1b[?25h\x1b[?1l\x1b>\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l";
        if (alternateScreen)
            reset += "\x1b[?1049l";
        writeAll(screen, reset + "\r\n");
    }
};

// The handlers `term` installs, given back to the system when it ends.
bool signalsWatched = false;

WindowSizeGuess windowSize(int in, int out)
{
    for (const int fd : {out, in}) {
        winsize size{};
        if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
            return {size.ws_col, size.ws_row};
    }
    return {80, 24};
}

// The session a tmux target names before its colon ("work" in "work:1.0"); nothing for a target
// without one, an empty one (the current session) or a session id ("$3").
std::optional<QString> namedSession(const QString& target)
{
    const qsizetype colon = target.indexOf(':');
    if (colon <= 0 || target.startsWith('$'))
        return std::nullopt;
    return target.left(colon);
}

// Whether tmux finds a session by `name`: "=NAME" only by that exact name, else also by a prefix of
// one or as a pattern.
bool findsSession(const QString& name, const std::vector<KivoWire::TmuxSession>& sessions)
{
    const bool exactOnly = name.startsWith('=');
    const std::string wanted = (exactOnly ? name.mid(1) : name).toStdString();
    return std::ranges::any_of(sessions, [&](const KivoWire::TmuxSession& session) {
        return session.name == wanted
            || (!exactOnly && (session.name.starts_with(wanted) || ::fnmatch(wanted.c_str(), session.name.c_str(), 0) == 0));
    });
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The agent's refusal of a request as a whole: a failure that names no terminal.
const TerminalMessage::failed* requestRefused(const TerminalMessage& message)
{
    const auto* failed = std::get_if<TerminalMessage::failed>(&message.value);
    return failed && !failed->id ? failed : nullptr;
}

} // namespace

void PhoneCommand::whenConnected(std::function<void()> then)
{
    connect(m_client.data(), &SharedConnection::stateChanged, this, [this, then] {
        if (m_client && m_client->state().is<State::connected>() && !m_connectedOnce) {
            m_connectedOnce = true;
            then();
        }
    });
}

void PhoneCommand::askTerminal(TerminalMessage request, std::chrono::milliseconds timeout,
                               std::function<bool(const TerminalMessage&)> answered)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    m_client->onFrame = [this, answered](const KivoWire::Frame& frame) {
        if (frame.channel != Channel::terminal)
            return;
        if (const auto message = KivoWire::decodeMessage<TerminalMessage>(frame); message && answered(*message))
            return;
    };
    whenConnected([this, request] { m_client->send(request, Channel::terminal); });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::askSessions(std::chrono::milliseconds timeout, std::function<void(const std::vector<KivoWire::TmuxSession>&)> then)
{
    askTerminal(TerminalMessage{TerminalMessage::listSessions{}}, timeout, [this, then, answered = false](const TerminalMessage& message) mutable {
        if (answered)
            return false;
        if (const auto* failed = requestRefused(message)) {
            answered = true;
            fail(failure, visible(failed->message));
            return true;
        }
        const auto* sessions = std::get_if<TerminalMessage::sessions>(&message.value);
        if (!sessions)
            return false;
        answered = true;
        then(sessions->_0);
        return true;
    });
}

void PhoneCommand::sessions(std::chrono::milliseconds timeout)
{
    askSessions(timeout, [this](const std::vector<KivoWire::TmuxSession>& sessions) {
        if (sessions.empty() && out)
            out(QStringLiteral("No tmux sessions."));
        for (const KivoWire::TmuxSession& session : sessions)
            if (out)
                out(QStringLiteral("%1\t%2 windows\t%3 attached\t%4")
                        .arg(visible(session.name)).arg(session.windows).arg(session.attachedClients)
                        .arg(session.lastActivity.toDateTime().toString(Qt::ISODate)));
        finish(success);
    });
}

void PhoneCommand::hosts(std::chrono::milliseconds timeout)
{
    askTerminal(TerminalMessage{TerminalMessage::listHosts{}}, timeout, [this](const TerminalMessage& message) {
        const auto* hosts = std::get_if<TerminalMessage::hosts>(&message.value);
        if (!hosts)
            return false;
        if (hosts->_0.empty() && out)
            out(QStringLiteral("No ssh hosts."));
        for (const KivoWire::RemoteHost& host : hosts->_0) {
            const QString source = host.source == KivoWire::RemoteHost::Source::sshConfig ? "ssh" : "tailscale";
            const QString online = !host.online ? "unknown" : *host.online ? "online" : "offline";
            if (out)
                out(QStringLiteral("%1\t%2\t%3\t%4").arg(visible(host.name), visible(host.detail.value_or("")), source, online));
        }
        finish(success);
        return true;
    });
}

void PhoneCommand::sendKeys(const QString& pane, const QString& text, bool pressEnter, std::chrono::milliseconds timeout)
{
    // The agent answers only a failure: after tmux has had its moment, silence means it was typed.
    askTerminal(TerminalMessage{TerminalMessage::sendKeys{pane.toStdString(), text.toStdString(), pressEnter}}, timeout,
                [this](const TerminalMessage& message) {
                    const auto* failed = requestRefused(message);
                    if (!failed)
                        return false;
                    fail(failure, visible(failed->message));
                    return true;
                });
    if (m_client)
        whenSent(std::chrono::milliseconds(sendKeysQuietTime));
}

void PhoneCommand::focus(const QString& pane, std::chrono::milliseconds timeout)
{
    // The agent answers nothing to a focus, not even a failure. The sessions asked for first tell
    // what can be known here: that the agent has tmux sessions, and one that PANE names, if it does.
    askSessions(timeout, [this, pane](const std::vector<KivoWire::TmuxSession>& sessions) {
        if (sessions.empty())
            return fail(failure, QStringLiteral("No tmux sessions: no pane %1 to focus.").arg(visible(pane.toStdString())));
        if (const auto session = namedSession(pane); session && !findsSession(*session, sessions))
            return fail(failure, QStringLiteral("No tmux session %1.").arg(visible(session->toStdString())));
        m_client->send(TerminalMessage{TerminalMessage::focusPane{pane.toStdString()}}, Channel::terminal);
        afterAgentRead([this, pane] {
            if (out)
                out(QStringLiteral("Asked the agent to focus %1; it does not report whether tmux could.")
                        .arg(visible(pane.toStdString())));
            finish(success);
        });
    });
}

void PhoneCommand::whenSent(std::chrono::milliseconds quiet)
{
    // A ping answered after the request means the agent has read it.
    m_client->setPingInterval(std::chrono::milliseconds(20));
    connect(m_client.data(), &SharedConnection::pongReceived, this, [this, quiet] {
        if (m_quietTimer)
            return;
        m_quietTimer = new QTimer(this);
        m_quietTimer->setSingleShot(true);
        connect(m_quietTimer, &QTimer::timeout, this, [this] { finish(success); });
        m_quietTimer->start(quiet);
    });
}

void PhoneCommand::term(const TerminalTarget& target, std::chrono::milliseconds timeout)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    const bool interactive = ::isatty(inputFd) && ::isatty(outputFd);

    m_client->onFrame = [this, interactive](const KivoWire::Frame& frame) {
        if (frame.channel == Channel::pty) {
            if (const auto payload = KivoWire::PtyFrame::decode(frame); payload && payload->id == terminalID()) {
                RawMode::wrote(payload->data);
                if (!writeAll(outputFd, payload->data))
                    return fail(failure, QStringLiteral("Couldn't write the terminal's output"));
            }
            return;
        }
        if (frame.channel != Channel::terminal)
            return;
        const auto message = KivoWire::decodeMessage<TerminalMessage>(frame);
        if (!message)
            return;
        if (const auto* opened = std::get_if<TerminalMessage::opened>(&message->value); opened && opened->id == terminalID()) {
            m_deadline.stop();
            if (interactive)
                RawMode::enter(inputFd, outputFd);
            startReadingInput();
        } else if (const auto* failed = std::get_if<TerminalMessage::failed>(&message->value);
                   failed && failed->id == terminalID()) {
            fail(failure, visible(failed->message));
        } else if (const auto* exited = std::get_if<TerminalMessage::exited>(&message->value);
                   exited && exited->id == terminalID()) {
            RawMode::remoteEnded = true;
            m_client->send(TerminalMessage{TerminalMessage::close{terminalID()}}, Channel::terminal);
            finish(exited->code ? *exited->code & 0xff : failure);
        }
    };
    // A connection lost after the terminal opened ends the command like one that never came.
    failWhenLost();
    whenConnected([this, target] {
        const WindowSizeGuess size = windowSize(inputFd, outputFd);
        m_client->send(TerminalMessage{TerminalMessage::open{terminalID(), target, size.cols, size.rows}}, Channel::terminal);
    });
    watchSignals();
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::startReadingInput()
{
    if (m_input)
        return;
    m_input = new QSocketNotifier(inputFd, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, [this] {
        char buffer[16 * 1024];
        const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        if (n > 0) {
            m_client->send(KivoWire::PtyFrame::encode(terminalID(), QByteArray(buffer, qsizetype(n))));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // The end of the input: the remote side runs on until its child ends.
        m_input->setEnabled(false);
    });
}

void PhoneCommand::watchSignals()
{
    if (signalSocket[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char signal = 0;
        if (::read(signalSocket[0], &signal, 1) != 1)
            return;
        if (signal == SIGWINCH) {
            const WindowSizeGuess size = windowSize(inputFd, outputFd);
            if (m_client)
                m_client->send(TerminalMessage{TerminalMessage::resize{terminalID(), size.cols, size.rows}}, Channel::terminal);
            return;
        }
        if (signal == SIGINT && m_interrupt)
            return std::exchange(m_interrupt, {})();
        fail(failure, QStringLiteral("Interrupted"));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGWINCH, SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
    signalsWatched = true;
}

void PhoneCommand::restoreTerminal()
{
    RawMode::restore();
    // From now on a signal ends the program as it would any other (one that goes on serving the
    // phone's other commands too).
    if (std::exchange(signalsWatched, false))
        for (const int signal : {SIGWINCH, SIGTERM, SIGHUP, SIGINT})
            ::signal(signal, SIG_DFL);
}

} // namespace KivoPhone
