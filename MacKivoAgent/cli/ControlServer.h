#pragma once

#include "MacKivoAgent/cli/ControlSocket.h"

#include <QObject>
#include <QPointer>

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
class ControlServer : public QObject {
    Q_OBJECT

public:
    ControlServer(AgentModel& model, ControlSocket::Listener listener, QObject* parent = nullptr);
    ~ControlServer() override;

    const QString& path() const { return m_listener.path(); }

private:
    class Session;
    void acceptPending();

    QPointer<AgentModel> m_model;
    ControlSocket::Listener m_listener;
    QSocketNotifier* m_notifier = nullptr;
    int m_openings = 0; // invitations being opened by clients just now
};

} // namespace MacKivo::Cli
