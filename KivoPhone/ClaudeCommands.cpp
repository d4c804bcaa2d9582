// nimbrel-phone's Claude Code command: the sessions the agent follows, once or as they change.
#include "PhoneCommand.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Text.h"

#include <QTime>

namespace KivoPhone {

using KivoWire::Channel;
using KivoWire::ClaudeMessage;
using KivoWire::ClaudeSession;

namespace {

// "waiting	orbit	Bash: npm test	%3": state, project, detail, pane ("-" when absent).
QString row(const ClaudeSession& session)
{
    static const char* const states[] = {"ready", "working", "needs permission", "waiting"};
    const auto text = [](const std::optional<std::string>& s) { return s ? KivoWire::Text::visibleText(*s) : QStringLiteral("-"); };
    return QStringLiteral("%1\t%2\t%3\t%4")
        .arg(QString::fromLatin1(states[int(session.state)]), KivoWire::Text::visibleText(session.projectName()),
             text(session.detail), text(session.tmuxPane));
}

} // namespace

void PhoneCommand::claude(bool watch, std::chrono::milliseconds timeout)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    m_client->onFrame = [this, watch, printed = std::optional<std::vector<ClaudeSession>>()](const KivoWire::Frame& frame) mutable {
        if (frame.channel != Channel::claude)
            return;
        const auto message = KivoWire::decodeMessage<ClaudeMessage>(frame);
        const auto* list = message ? std::get_if<ClaudeMessage::sessions>(&message->value) : nullptr;
        if (!list || (printed && *printed == list->_0))
            return;
        m_deadline.stop();
        if (out) {
            // Watching, each list under the time it came and a line that sets it off from the last.
            if (watch)
                out((printed ? QStringLiteral("\n") : QString()) + "--- " + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + " ---");
            if (list->_0.empty())
                out(QStringLiteral("No Claude Code sessions."));
            for (const ClaudeSession& session : list->_0)
                out(row(session));
        }
        printed = list->_0;
        if (!watch)
            finish(success);
    };
    // Watching ends only with the connection (or an interrupt).
    if (watch) {
        connect(m_client.data(), &SharedConnection::stateChanged, this, [this] {
            if (m_client && m_connectedOnce && !m_client->state().is<KivoWire::PhoneClient::State::connected>())
                fail(noAnswer, QStringLiteral("Connection to the agent lost"));
        });
        // Ctrl-C is the way out, and a success.
        m_interrupt = [this] { finish(success); };
        watchSignals();
    }
    whenConnected([this] { m_client->send(ClaudeMessage{ClaudeMessage::subscribe{}}, Channel::claude); });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

} // namespace KivoPhone
