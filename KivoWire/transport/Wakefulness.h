#pragma once

#include <chrono>

namespace KivoWire {

// Keeps a thread's event loop awake for a short while after work that is likely answered soon,
// instead of letting it sleep at once. A sleeping thread takes tens of microseconds to wake on a
// machine whose idle cores halt (virtual machines above all), longer than the answer takes when it
// comes from another thread of this process or from a nearby peer; awake, the thread takes it up at
// once. Meanwhile every turn of the loop looks at its descriptors without waiting (a timer of no
// interval), so events, sockets and timers are handled as always, only sooner; once the window has
// passed without new work, the loop sleeps as before.
//
// A thread that wants this makes one for the life of its event loop (in QThread::run, around
// exec()) and calls extend() after such work. One per thread.
class Wakefulness {
public:
    explicit Wakefulness(std::chrono::microseconds window);
    ~Wakefulness();
    Wakefulness(const Wakefulness&) = delete;
    Wakefulness& operator=(const Wakefulness&) = delete;

    // On a thread that has one: stays awake for its window from now. Does nothing on any other thread.
    static void extend();

private:
    struct Loop;
    Loop* m_loop;
    static thread_local Loop* s_current; // the calling thread's, while it has one
};

} // namespace KivoWire
