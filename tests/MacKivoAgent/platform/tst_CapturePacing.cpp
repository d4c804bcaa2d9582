// The capture pacing: wake-ups every interval, a change announced after a still period taken at
// once, one announced within an interval at its end, and never two pictures due less than an
// interval apart. The rules on a schedule with given times, then the pacer on the event loop with a
// clock of the test's own.
#include "MacKivoAgent/platform/linux/CapturePacing.h"

#include <QTest>

#include <random>
#include <vector>

using namespace MacKivo;
using namespace std::chrono_literals;

namespace {

using TimePoint = CaptureSchedule::TimePoint;
constexpr auto interval = std::chrono::microseconds(33333);

TimePoint at(std::chrono::microseconds time) { return TimePoint(time); }

// One step of a schedule's life, at a time in microseconds: a wake-up that took a picture or found
// nothing, or an announced change; then when the next wake-up is due.
struct Step {
    enum Kind { picture, idle, change } kind;
    std::int64_t time;
    std::int64_t due;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Step>)

class tst_CapturePacing : public QObject {
    Q_OBJECT

private slots:
    void schedule_data()
    {
        QTest::addColumn<std::vector<Step>>("steps");
        // Started at 0: the first wake-up is due at once.
        QTest::newRow("a still screen ticks every interval")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::idle, 33333, 66666}, {Step::idle, 66666, 99999}};
        QTest::newRow("a change after a still period is taken at once")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::idle, 33333, 66666}, {Step::change, 40000, 40000},
                                 {Step::picture, 40000, 73333}};
        QTest::newRow("a change within an interval waits for its end")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::change, 1000, 33333}, {Step::change, 33000, 33333}};
        QTest::newRow("a change just an interval after the picture is taken at once")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::idle, 33333, 66666}, {Step::change, 33333, 33333}};
        QTest::newRow("the ticks follow the picture a change brought forward")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::idle, 33333, 66666}, {Step::change, 50000, 50000},
                                 {Step::picture, 50000, 83333}, {Step::change, 60000, 83333}};
        QTest::newRow("a late wake-up is followed at once, not by a pile")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::idle, 200000, 200000}, {Step::idle, 200000, 233333}};
        QTest::newRow("a late picture counts when it was due")
            << std::vector<Step>{{Step::picture, 0, 33333}, {Step::picture, 40000, 66666}, {Step::change, 50000, 66666},
                                 {Step::picture, 66666, 99999}, {Step::idle, 99999, 133332}, {Step::change, 100000, 100000}};
        QTest::newRow("a change before the first wake-up changes nothing")
            << std::vector<Step>{{Step::change, 0, 0}, {Step::picture, 0, 33333}};
    }
    void schedule()
    {
        QFETCH(std::vector<Step>, steps);
        CaptureSchedule schedule(interval);
        schedule.start(at(0us));
        QCOMPARE(schedule.due(), at(0us));
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            if (step.kind == Step::change)
                schedule.changed(at(std::chrono::microseconds(step.time)));
            else
                schedule.woke(at(std::chrono::microseconds(step.time)), step.kind == Step::picture);
            const auto due = std::chrono::duration_cast<std::chrono::microseconds>(schedule.due().time_since_epoch()).count();
            if (due != step.due)
                QFAIL(qPrintable(QStringLiteral("step %1: next wake-up due at %2 us, expected %3 us").arg(i).arg(due).arg(step.due)));
        }
    }

    // Changes at random times, a wake-up whenever one is due (on time, or late by up to 5 ms), a
    // picture at each wake-up that finds a change: every change is taken at the earliest time the
    // rate allows (at once, or an interval after the picture before), and no two pictures are due
    // less than an interval apart.
    void changesGoOutAsSoonAsTheRateAllows_data()
    {
        QTest::addColumn<int>("lateness"); // microseconds, at most
        QTest::addColumn<int>("meanGap");  // between changes, microseconds
        QTest::newRow("punctual, changes now and then") << 0 << 150000;
        QTest::newRow("punctual, changes faster than the rate") << 0 << 5000;
        QTest::newRow("late wake-ups, changes now and then") << 5000 << 150000;
        QTest::newRow("late wake-ups, changes faster than the rate") << 5000 << 5000;
    }
    void changesGoOutAsSoonAsTheRateAllows()
    {
        QFETCH(int, lateness);
        QFETCH(int, meanGap);
        using us = std::chrono::microseconds;
        const auto micros = [](TimePoint t) { return std::chrono::duration_cast<us>(t.time_since_epoch()).count(); };
        std::mt19937 random(5);
        std::uniform_int_distribution<int> late(0, lateness);
        std::exponential_distribution<double> gap(1.0 / meanGap);
        CaptureSchedule schedule(interval);
        schedule.start(at(0us));
        std::vector<TimePoint> pictures;  // when each picture was due
        std::optional<TimePoint> pending; // the first change not taken yet
        TimePoint wakeDue, wakeRuns;      // the coming wake-up: when it is due, when it runs
        const auto plan = [&] {
            wakeDue = schedule.due();
            wakeRuns = wakeDue + us(late(random));
        };
        plan();
        TimePoint nextChange = at(us(std::int64_t(gap(random))));
        const TimePoint end = at(20s);
        while (std::min(wakeRuns, nextChange) < end) {
            if (nextChange < wakeRuns) {
                if (!pending)
                    pending = nextChange;
                schedule.changed(nextChange);
                nextChange += us(1 + std::int64_t(gap(random)));
                if (schedule.due() != wakeDue)
                    plan();
                continue;
            }
            if (pending) {
                // Never later than the rate allows: at once, or an interval after the picture before.
                const TimePoint allowed = pictures.empty() ? *pending : std::max(*pending, pictures.back() + interval);
                if (wakeDue > allowed || (lateness == 0 && wakeDue != allowed))
                    QFAIL(qPrintable(QStringLiteral("a change at %1 us was taken by the wake-up due at %2 us, not at %3 us")
                                         .arg(micros(*pending))
                                         .arg(micros(wakeDue))
                                         .arg(micros(allowed))));
                if (!pictures.empty() && wakeDue - pictures.back() < interval)
                    QFAIL(qPrintable(QStringLiteral("pictures due at %1 us and %2 us")
                                         .arg(micros(pictures.back()))
                                         .arg(micros(wakeDue))));
                pictures.push_back(wakeDue);
            }
            schedule.woke(wakeRuns, pending.has_value());
            pending.reset();
            plan();
        }
        // Enough pictures to mean something; changes faster than the rate give one per interval.
        QVERIFY(pictures.size() > 50);
        if (meanGap < 10000)
            QVERIFY2(pictures.size() >= std::size_t(20s / interval) - 1, qPrintable(QString::number(pictures.size())));
    }

    // The pacer on the event loop, its clock the test's: an interval of an hour, so that only what
    // the test does wakes it.
    void pacerWakesOnAChangeAfterAStillPeriod()
    {
        const TimePoint started = at(1000s);
        TimePoint now = started;
        std::vector<TimePoint> wakes;
        CapturePacer::Wake outcome = CapturePacer::Wake::picture;
        CapturePacer pacer(1h, [&] {
            wakes.push_back(now);
            return outcome;
        }, [&] { return now; });

        pacer.start();
        QTRY_COMPARE(wakes.size(), std::size_t(1));
        QCOMPARE(pacer.due(), started + 1h);

        // Within the interval: the change waits for its end.
        now += 10min;
        pacer.poke();
        QCOMPARE(pacer.due(), started + 1h);
        QCoreApplication::processEvents();
        QCOMPARE(wakes.size(), std::size_t(1));

        // The tick at the end of the interval, which finds nothing new.
        now = started + 1h;
        outcome = CapturePacer::Wake::idle;
        pacer.poke();
        QTRY_COMPARE(wakes.size(), std::size_t(2));
        QCOMPARE(wakes.back(), started + 1h);
        QCOMPARE(pacer.due(), started + 2h);

        // A still period: a change is taken at once, well before the next tick.
        now += 5min;
        outcome = CapturePacer::Wake::picture;
        pacer.poke();
        QCOMPARE(pacer.due(), now);
        QTRY_COMPARE(wakes.size(), std::size_t(3));
        QCOMPARE(wakes.back(), now);
        // The ticks go on from that picture.
        QCOMPARE(pacer.due(), now + 1h);
    }

    // A change announced while a wake-up runs may have come after what it took: it counts once the
    // wake-up is over, at once when the wake-up took no picture, an interval later when it did.
    void pokeDuringAWakeUpCountsAfterIt()
    {
        TimePoint now = at(1000s);
        int wakes = 0;
        std::vector<CapturePacer::Wake> outcomes{CapturePacer::Wake::picture, CapturePacer::Wake::idle,
                                                 CapturePacer::Wake::picture, CapturePacer::Wake::picture};
        CapturePacer* self = nullptr;
        CapturePacer pacer(1h, [&] {
            const CapturePacer::Wake outcome = outcomes.at(std::size_t(wakes++));
            if (wakes >= 2)
                self->poke();
            return outcome;
        }, [&] { return now; });
        self = &pacer;
        pacer.start();
        QTRY_COMPARE(wakes, 1);
        // Half an interval after the tick that was due: it runs now.
        now += 90min;
        pacer.poke();
        // The second wake-up is idle and poked: a third follows at once (not at the next tick, half
        // an interval on), a picture, poked too: the fourth waits an interval.
        QTRY_COMPARE(wakes, 3);
        QCOMPARE(pacer.due(), now + 1h);
    }
};

QTEST_GUILESS_MAIN(tst_CapturePacing)
#include "tst_CapturePacing.moc"
