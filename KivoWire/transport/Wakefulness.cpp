/*
 * Keeps an event loop turning with a zero-interval timer that stops itself once a deadline has
 * passed; each extend moves the deadline, and a thread-local pointer leads the static call to its
 * thread's loop.
 */
#include "KivoWire/transport/Wakefulness.h"

#include <QTimer>

namespace KivoWire {

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

struct Wakefulness::Loop {
    explicit Loop(std::chrono::microseconds window) : window(window)
    {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (Clock::now() >= until)
                timer.stop();
        });
    }

    void extend()
    {
        until = Clock::now() + window;
        if (!timer.isActive())
            timer.start();
    }

    const std::chrono::microseconds window;
    QTimer timer;
    Clock::time_point until;
};

thread_local Wakefulness::Loop* Wakefulness::s_current = nullptr;

Wakefulness::Wakefulness(std::chrono::microseconds window) : m_loop(new Loop(window))
{
    s_current = m_loop;
}

Wakefulness::~Wakefulness()
{
    // Cleared only while it still points to this object's loop, so a newer instance's pointer is
    // left alone.
    if (s_current == m_loop)
        s_current = nullptr;
    delete m_loop;
}

void Wakefulness::extend()
{
    if (s_current)
        s_current->extend();
}

} // namespace KivoWire
