#pragma once
// What the agent benchmarks share: a failure that unwinds (so temporary files and child processes
// go with it), Ctrl-C and kills handled the same way, waiting on the event loop with a time limit,
// and a main() that runs the benchmarks around one fixture.

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace BenchRun {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fail(const QString& what) { throw Failure(what.toStdString()); }

// Set by the signal handler, which only wakes the event loop.
inline volatile std::sig_atomic_t interrupted = 0;
inline int wakePipe[2] = {-1, -1};
inline void onSignal(int)
{
    interrupted = 1;
    [[maybe_unused]] const auto written = ::write(wakePipe[1], "x", 1);
}

// From here on Ctrl-C and kills set `interrupted` and wake the event loop, while the returned
// notifier lives.
inline std::unique_ptr<QSocketNotifier> catchSignals()
{
    if (::pipe2(wakePipe, O_CLOEXEC) != 0)
        return nullptr;
    auto wake = std::make_unique<QSocketNotifier>(wakePipe[0], QSocketNotifier::Read);
    QObject::connect(wake.get(), &QSocketNotifier::activated, [] {
        char byte;
        [[maybe_unused]] const auto read = ::read(wakePipe[0], &byte, 1);
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    return wake;
}

// Runs the event loop until `done` says so; fails after `seconds` or when interrupted. A 5 ms tick
// wakes the loop for conditions that other threads change.
template <class Done>
void runUntil(Done done, int seconds, const QString& what)
{
    QEventLoop loop;
    bool late = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { late = true; });
    guard.start(seconds * 1000);
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (interrupted)
            fail(QStringLiteral("interrupted"));
        if (late)
            fail(QStringLiteral("%1 did not happen within %2 s").arg(what).arg(seconds));
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Waits for a started child process to end, for at most `seconds`; when it does not (or the run is
// interrupted), ends it, politely first so that what it started ends with it, and fails.
inline void waitForChild(QProcess& child, int seconds, const QString& what)
{
    try {
        runUntil([&] { return child.state() == QProcess::NotRunning; }, seconds, what);
    } catch (const Failure&) {
        child.terminate();
        if (!child.waitForFinished(5000))
            child.kill();
        child.waitForFinished(5000);
        throw;
    }
}

// Prints one line of the bench's figures at once (a pipe would hold it back).
inline void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Runs the event loop for a while.
inline void runFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Makes a Fixture, points `current` at it while the benchmarks run, and gives the exit status: 0,
// 1 after a failure, 130 when interrupted.
template <class Fixture>
int main(int argc, char** argv, const char* name, Fixture*& current)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const auto wake = catchSignals();
    if (!wake)
        return 1;
    int status = 0;
    try {
        Fixture fixture;
        current = &fixture;
        benchmark::RunSpecifiedBenchmarks();
        current = nullptr;
    } catch (const Failure& failure) {
        current = nullptr;
        std::fprintf(stderr, "%s: %s\n", name, failure.what());
        status = interrupted ? 130 : 1;
    }
    benchmark::Shutdown();
    return status;
}

} // namespace BenchRun
