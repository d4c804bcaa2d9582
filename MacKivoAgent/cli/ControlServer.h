#pragma once

#include "MacKivoAgent/cli/ControlSocket.h"

#include <QObject>
#include <QPointer>

#include <chrono>

class QSocketNotifier;

namespace MacKivo {
class AgentModel;
}

namespace MacKivo::Cli {

// The running agent's end of the command line: a socket in the support folder, owner-only, that
// answers the commands of `nimbrel-agent <command>` from the same user. Connections from any other
// user are closed unanswered.
//
// An invitation opened through a connection belongs to it: it is withdrawn when the client asks,
// or when the client goes away.
//
// A client gets what it reads: replies wait for it up to maxPendingReplies bytes, and while that
// much waits no further request is read. A `log --follow` client that falls that far behind is
// told so in a last line and let go. A client with nothing going on (no invitation, no follow, no
// request being answered) is let go after the idle timeout.
class ControlServer : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 maxPendingReplies = 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultIdleTimeout{30000};

    ControlServer(AgentModel& model, ControlSocket::Listener listener,
                  std::chrono::milliseconds idleTimeout = defaultIdleTimeout, QObject* parent = nullptr);
    ~ControlServer() override;

    const QString& path() const { return m_listener.path(); }
    // Reply bytes written for clients and not yet taken by them, over all clients.
    qint64 bufferedReplyBytes() const;

private:
    class Session;
    void acceptPending();

    QPointer<AgentModel> m_model;
    ControlSocket::Listener m_listener;
    std::chrono::milliseconds m_idleTimeout;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace MacKivo::Cli
