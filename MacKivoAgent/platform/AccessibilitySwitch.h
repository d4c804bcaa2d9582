#pragma once
// The desktop's accessibility switch: while it is on, applications make their accessibility tree
// readable by other programs, which is how the agent learns whether a text field has focus
// (TextFocus.h). On Linux it is org.a11y.Status.IsEnabled of the accessibility bus's launcher
// (org.a11y.Bus on the session bus, from at-spi2-core), kept in the desktop's settings
// (toolkit-accessibility), so it outlives the session. Qt, Chromium and Electron applications join
// the accessibility bus only when it is on, and Qt reads it only as an application starts; GTK
// applications join regardless. Most desktops leave it off.

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <expected>

namespace MacKivo {

// Holds the switch on while the agent runs, and puts back what it found when the agent stops.
//
// Main thread. Every call to the desktop is awaited, each with a deadline.
class AccessibilitySwitch : public QObject {
    Q_OBJECT

public:
    enum class Held {
        turnedOn, // it was off: the agent turned it on, and turns it off again in release
        wasOn,    // it was on already: release leaves it
    };

    explicit AccessibilitySwitch(QObject* parent = nullptr);
    ~AccessibilitySwitch() override;

    // The one the agent holds from its start (InputInjector::enableManualAccessibility asks it to
    // try again).
    static AccessibilitySwitch& agent();

    // Holds the switch on from now until release: turns it on when it is off. Once it has been found
    // or turned on, a later hold or retry does nothing more, so that someone who turns it off while
    // the agent runs is not overruled. The error says why the desktop's switch could not be read or
    // set (no session bus, no accessibility bus launcher, no answer in time); a later call tries again.
    QCoro::Task<std::expected<Held, QString>> hold();
    // While held but not on yet (the desktop did not answer when the agent started): tries again,
    // without waiting for the answer.
    void retry();
    // Ends the hold. When the agent turned the switch on and it is still on, turns it off again;
    // when someone turned it off meanwhile, leaves it as they left it. A hold still under way is
    // waited for first.
    QCoro::Task<> release();

    bool isHeld() const { return m_held; }

signals:
    // A call to the desktop under way has ended.
    void settled();

private:
    enum class State { unknown, changing, turnedOn, foundOn };

    QCoro::Task<> settle();

    State m_state = State::unknown;
    bool m_held = false;
};

} // namespace MacKivo
