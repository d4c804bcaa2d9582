#pragma once
// The pacing every capture stream shares, and the time a stage took for the stream's counters.
//
// A stream wakes up every interval on the capture thread, the next wake-up due an interval after the
// last was due (or now, when late: wake-ups never pile up), to look for changes nobody announces
// (the cursor moving, a source that says nothing). A change the display server does announce
// (`poke`) does not wait for that tick: it is taken at once when the last picture is at least one
// interval old, else at the end of that interval. A change after a still period so goes out at once,
// and pictures are never due less than an interval apart, so never more than one per interval come
// out however often the screen changes.

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace MacKivo {

using CaptureClock = std::chrono::steady_clock;

inline std::uint64_t nanosecondsSince(CaptureClock::time_point start)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(CaptureClock::now() - start).count());
}

// The rules above without a clock or a timer: every time is passed in.
class CaptureSchedule {
public:
    using TimePoint = CaptureClock::time_point;
    using Duration = CaptureClock::duration;

    explicit CaptureSchedule(Duration interval) : m_interval(interval) {}

    // The first wake-up is due at once, nothing taken yet.
    void start(TimePoint now)
    {
        m_due = now;
        m_lastPicture.reset();
    }

    // The wake-up that was due ran at `now` and took a picture or found nothing changed. A picture
    // counts at the time its wake-up was due.
    void woke(TimePoint now, bool tookPicture)
    {
        if (tookPicture)
            m_lastPicture = m_due;
        m_due = std::max(m_due + m_interval, now);
    }

    // The source announced a change at `now`, between two wake-ups.
    void changed(TimePoint now)
    {
        const TimePoint allowed = m_lastPicture ? *m_lastPicture + m_interval : now;
        m_due = std::min(m_due, std::max(now, allowed));
    }

    TimePoint due() const { return m_due; }
    Duration interval() const { return m_interval; }

private:
    Duration m_interval;
    TimePoint m_due{};
    std::optional<TimePoint> m_lastPicture;
};

class CapturePacer {
public:
    enum class Wake { ended, idle, picture };

    // `wake` runs at each wake-up and says what came of it: the stream ended, nothing changed, or a
    // picture was taken. `clock` is the capture clock but in tests.
    CapturePacer(std::chrono::microseconds interval, std::function<Wake()> wake,
                 std::function<CaptureClock::time_point()> clock = &CaptureClock::now)
        : m_schedule(std::chrono::duration_cast<CaptureClock::duration>(interval)), m_wake(std::move(wake)),
          m_clock(std::move(clock))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { fire(); });
    }

    // The first wake-up at once.
    void start()
    {
        m_running = true;
        m_schedule.start(m_clock());
        m_timer.start(0);
    }
    void stop()
    {
        m_running = false;
        m_timer.stop();
    }

    // The source changed (capture thread). A poke during a wake-up counts once it is over: what the
    // wake-up took may be older than the change.
    void poke()
    {
        if (!m_running)
            return;
        if (m_waking) {
            m_pokedWhileAwake = true;
            return;
        }
        m_schedule.changed(m_clock());
        arm();
    }

    // When the next wake-up is due.
    CaptureClock::time_point due() const { return m_schedule.due(); }
    // An object living as long as the pacer, for work queued on the capture thread.
    QObject* context() { return &m_timer; }

private:
    void fire()
    {
        const auto now = m_clock();
        m_waking = true;
        m_pokedWhileAwake = false;
        const Wake outcome = m_wake();
        m_waking = false;
        if (outcome == Wake::ended || !m_running)
            return;
        m_schedule.woke(now, outcome == Wake::picture);
        if (m_pokedWhileAwake)
            m_schedule.changed(m_clock());
        arm();
    }

    void arm()
    {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_schedule.due() - m_clock()).count();
        m_timer.start(int(std::clamp<std::int64_t>(wait, 0, std::numeric_limits<int>::max())));
    }

    CaptureSchedule m_schedule;
    std::function<Wake()> m_wake;
    std::function<CaptureClock::time_point()> m_clock;
    QTimer m_timer;
    bool m_running = false;
    bool m_waking = false;
    bool m_pokedWhileAwake = false;
};

} // namespace MacKivo
