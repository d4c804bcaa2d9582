#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QThread;

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace MacKivo {

// A terminal's window size in characters.
struct WindowSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const WindowSize&) const = default;
};

// A child process on a new pseudo-terminal, its output read on the shared "mackivo.pty" thread (one
// thread for every terminal; each process's work stays in order on it).
//
// The callbacks run on that thread: output chunks in order, then `terminated` once, last. Until
// `terminated` has run, the process keeps its callbacks (and what they hold) alive, even after its
// owner has let go of it. start, running, send, terminate and resize may be called from any thread;
// setReading only on the pty thread (from a callback).
class PtyProcess {
public:
    struct Callbacks {
        std::function<void(QByteArray)> dataReceived;
        // The child ended: its exit code, or nothing when it has none (a signal ended it).
        std::function<void(std::optional<std::int32_t>)> terminated;
        // Asked once at start: the new terminal's size.
        std::function<WindowSize()> windowSize;
        // The bytes given to send and not yet taken by the child's terminal, after each change.
        std::function<void(qint64)> inputWaiting;
    };

    virtual ~PtyProcess() = default;

    // Starts `executable` with `arguments` and exactly `environment` ("NAME=value" each) on a new
    // terminal in `workingDirectory`, as `argumentZero` when given (a login shell's "-bash").
    // False when it could not be started: then `terminated` never runs, and the callbacks (with
    // what they hold) are let go.
    virtual bool start(const QString& executable, const QStringList& arguments, const QStringList& environment,
                       const std::optional<QString>& argumentZero, const QString& workingDirectory) = 0;
    // Started and not yet ended.
    virtual bool running() const = 0;
    // Bytes for the child's terminal input, written in order; after the end they are dropped.
    virtual void send(QByteArray bytes) = 0;
    // Hangs up the terminal: the child and its foreground jobs get SIGHUP, as when a terminal window
    // closes. `terminated` still follows.
    virtual void terminate() = 0;
    // Gives the terminal a new size (the child gets SIGWINCH); ignored when not running.
    virtual void resize(WindowSize size) = 0;
    // Stops or resumes reading the child's output; a child with unread output then blocks on its
    // own writes. Pty thread only.
    virtual void setReading(bool reading) = 0;

    static std::shared_ptr<PtyProcess> create(Callbacks callbacks);
    // The "mackivo.pty" thread, for objects that work beside the processes.
    static QThread* thread();
    // Ends every child still running: hangs up their terminals, waits up to `patience` for them to
    // end, then kills the rest and waits as long again. For the agent's shutdown. True when none is left.
    static bool endAll(std::chrono::milliseconds patience);
};

} // namespace MacKivo
