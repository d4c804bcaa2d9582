#pragma once
// The pacing every capture stream shares: a wake-up every interval on the capture thread, the next
// one due an interval after the last was due (or now, when late: wake-ups never pile up), and the
// time a stage took for the stream's counters.

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace MacKivo {

using CaptureClock = std::chrono::steady_clock;

inline std::uint64_t nanosecondsSince(CaptureClock::time_point start)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(CaptureClock::now() - start).count());
}

class CapturePacer {
public:
    // `wake` runs at each wake-up and says whether the stream goes on.
    CapturePacer(std::chrono::microseconds interval, std::function<bool()> wake)
        : m_interval(std::chrono::duration_cast<CaptureClock::duration>(interval)), m_wake(std::move(wake))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_next = std::max(m_next + m_interval, CaptureClock::now());
            if (m_wake())
                m_timer.start(std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(m_next - CaptureClock::now()).count())));
        });
    }

    // The first wake-up at once.
    void start()
    {
        m_next = CaptureClock::now();
        m_timer.start(0);
    }
    void stop() { m_timer.stop(); }
    // An object living as long as the pacer, for work queued on the capture thread.
    QObject* context() { return &m_timer; }

private:
    CaptureClock::duration m_interval;
    std::function<bool()> m_wake;
    QTimer m_timer;
    CaptureClock::time_point m_next;
};

} // namespace MacKivo
