#pragma once

#include <QObject>

namespace MacKivo {
class AgentModel;
}

namespace MacKivo::Cli {

// The running agent's end of the command line: a socket in the support folder, owner-only, that
// answers the commands of `nimbrel-agent <command>` from the same user.
class ControlServer : public QObject {
    Q_OBJECT

public:
    explicit ControlServer(AgentModel& model, QObject* parent = nullptr);
    ~ControlServer() override;
};

} // namespace MacKivo::Cli
