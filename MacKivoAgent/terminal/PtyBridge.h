#pragma once

#include "MacKivoAgent/platform/PtyProcess.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

namespace MacKivo {

// One open terminal: a child (tmux, ssh or the login shell) on a new pseudo-terminal, its output sent
// to the phone as pty frames (one frame per chunk read, in order) and `exited` when it ends.
//
// Output waits for the phone: while the link holds more than `highWater` bytes not yet taken, the
// terminal is not read (the child blocks on its own writes, as it would over ssh) until the link is
// down to `lowWater`. The bridge lives on the "mackivo.pty" thread and stays alive until its child
// has ended, even after its owner lets go. resize, send and terminate may be called from any thread.
class PtyBridge : public QObject {
public:
    struct Options {
        qint64 highWater = 1024 * 1024;
        qint64 lowWater = 256 * 1024;
        std::chrono::milliseconds drainCheck{5}; // how often a held-back terminal looks at the link
        QString sshPath = QStringLiteral("/usr/bin/ssh");
    };

    // Starts the child for `target` in the home folder with a cols × rows terminal (each clamped to
    // 0…65535). Fails with notInstalled when tmux is missing, or "Couldn't start PATH".
    static std::expected<std::shared_ptr<PtyBridge>, Tmux::Failure>
    create(std::uint16_t id, std::shared_ptr<KivoWire::PeerLink> link, const KivoWire::TerminalTarget& target,
           std::int64_t cols, std::int64_t rows, const Options& options);

    const std::uint16_t id;
    const std::shared_ptr<KivoWire::PeerLink> link;

    void resize(std::int64_t rows, std::int64_t cols);
    void send(QByteArray bytes);
    void terminate();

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

    Options m_options;
    WindowSize m_size; // on the pty thread (and before the start)
    std::shared_ptr<PtyProcess> m_process;
    QTimer* m_drain = nullptr;
};

} // namespace MacKivo
