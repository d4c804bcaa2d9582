#pragma once

#include "MacKivoAgent/platform/PtyProcess.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace MacKivo {

// One open terminal: a child (tmux, ssh or the login shell) on a new pseudo-terminal, `opened` (or
// `failed`) once it has started, its output sent to the phone as pty frames (one frame per chunk the
// terminal had ready, up to 64 KiB, in order) and `exited` when it ends.
//
// Output waits for the phone: while the link holds more than `highWater` bytes not yet taken, the
// terminal is not read (the child blocks on its own writes, as it would over ssh) until the link is
// down to `lowWater`. Input waits for the child: while more than `inputHighWater` bytes wait for a
// child that does not read them, the phone's connection is not read until `inputLowWater` are left.
// The bridge lives on the "mackivo.pty" thread, where its child is started (never on the caller's),
// and stays alive until its child has ended, even after its owner lets go. resize, send and
// terminate may be called from any thread, at once after create.
class PtyBridge : public QObject {
public:
    struct Options {
        qint64 highWater = 1024 * 1024;
        qint64 lowWater = 256 * 1024;
        std::chrono::milliseconds drainCheck{5}; // how often a held-back terminal looks at the link
        qint64 inputHighWater = 1024 * 1024;
        qint64 inputLowWater = 256 * 1024;
        QString sshPath = QStringLiteral("/usr/bin/ssh");
    };

    // The most columns or rows a terminal has.
    static constexpr std::int64_t maxSide = 1000;

    // Called on the pty thread once the start has been tried and `opened` or `failed` sent.
    using StartReport = std::function<void(bool started)>;

    // Starts the child for `target` in the home folder with a cols × rows terminal (each clamped to
    // 1…maxSide, as every resize is) on the pty thread, then sends `opened`, or `failed` with
    // "Couldn't start PATH", and reports. Fails at once with notInstalled when tmux is missing.
    static std::expected<std::shared_ptr<PtyBridge>, Tmux::Failure>
    create(std::uint16_t id, std::shared_ptr<KivoWire::PeerLink> link, const KivoWire::TerminalTarget& target,
           std::int64_t cols, std::int64_t rows, const Options& options, StartReport report = {});

    const std::uint16_t id;
    const std::shared_ptr<KivoWire::PeerLink> link;

    void resize(std::int64_t rows, std::int64_t cols);
    void send(QByteArray bytes);
    void terminate();
    // The most input that has waited for the child at one time (any thread).
    qint64 inputPeak() const { return m_inputPeak; }

    // The executable, arguments and argument zero a target starts (for the tests and the log).
    struct Command {
        QString executable;
        QStringList arguments;
        std::optional<QString> argumentZero;
        bool operator==(const Command&) const = default;
    };
    static std::expected<Command, Tmux::Failure> command(const KivoWire::TerminalTarget& target, const Options& options);
    // The child's environment: the tools' environment for a terminal, without TMUX.
    static QStringList environment();

private:
    PtyBridge(std::uint16_t id, std::shared_ptr<KivoWire::PeerLink> link, WindowSize size, const Options& options);
    void output(QByteArray bytes);
    void checkDrain();
    void inputWaiting(qint64 bytes);
    void ended();

    Options m_options;
    WindowSize m_size; // on the pty thread (and before the start)
    std::shared_ptr<PtyProcess> m_process;
    QTimer* m_drain = nullptr;
    bool m_pausedPhone = false; // this terminal paused the phone's connection (pty thread)
    std::atomic<qint64> m_inputPeak = 0;
};

} // namespace MacKivo
