#pragma once
// Word that the user's session was locked or unlocked. On Linux: the screensaver's ActiveChanged
// on the session bus (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver) and logind's Lock and
// Unlock for this session on the system bus, taken only from logind itself.

#include <QObject>

#include <memory>

namespace MacKivo {

class ScreenLockMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ScreenLockMonitor() override = default;

    // The session's notices, on the thread that calls this (the main thread); buses that cannot be
    // reached are left out.
    static std::unique_ptr<ScreenLockMonitor> system();

signals:
    // Every notice, as it comes; repeated values are the listener's to ignore.
    void lockedChanged(bool locked);
};

} // namespace MacKivo
