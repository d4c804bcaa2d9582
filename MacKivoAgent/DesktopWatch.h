#pragma once

#include "KivoWire/coding/Text.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace MacKivo {

// An agent that a service manager started before the user's desktop session (a user service starts at
// login, the desktop a little later) runs without a display. This watches the service manager's
// environment, which the desktop session fills with its display as it starts, and says when a desktop
// is there to take up: once its display variables are new to the agent (or those it had now answer)
// and no terminal or build is under way, which taking it up (the agent starting again in place) would
// end. Until then it asks again every interval.
//
// Main thread; the environment and the display are asked on a worker thread.
class DesktopWatch : public QObject {
    Q_OBJECT
public:
    // The variables of the desktop session the agent takes up.
    static inline const QStringList displayVariables{
        QStringLiteral("DISPLAY"),         QStringLiteral("WAYLAND_DISPLAY"),     QStringLiteral("XAUTHORITY"),
        QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("XDG_SESSION_DESKTOP"),
    };

    struct Options {
        std::chrono::milliseconds interval = std::chrono::seconds(5);
        // The service manager's environment, "NAME=value" each (ServiceManager::environment).
        std::function<std::optional<QStringList>()> managerEnvironment;
        // Whether a display server answers with the agent's own environment.
        std::function<bool()> displayAnswers;
        // Whether a terminal or a build is under way.
        std::function<bool()> busy;
        std::function<void(const KivoWire::Text::LogLine&)> log;
    };

    explicit DesktopWatch(Options options, QObject* parent = nullptr);

    // The display variables of the desktop to take up, as the service manager has them ("DISPLAY=:0",
    // …; a variable it lacks is absent). Said once; the watch has stopped by then.
    Q_SIGNAL void desktopAppeared(QStringList variables);

    // Whether it still asks: until it has said a desktop appeared.
    bool isWatching() const { return m_timer.isActive() || m_looking; }

    // Of a service manager's environment, the display variables in it.
    static QStringList displayPart(const QStringList& environment);
    // The display variables of this process's own environment, as displayPart gives them.
    static QStringList ownDisplayPart();

private:
    QCoro::Task<> look();

    Options m_options;
    QTimer m_timer;
    bool m_looking = false;
    bool m_toldBusy = false;
};

} // namespace MacKivo
