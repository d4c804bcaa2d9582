#pragma once

#include <QString>

#include <memory>

namespace MacKivo {

// The system's log, category "agent". Lines are information level and hold nothing secret.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(const QString& line) = 0;
};

// The journal when one runs here, else standard error.
std::shared_ptr<SystemLog> makeSystemLog();

} // namespace MacKivo
