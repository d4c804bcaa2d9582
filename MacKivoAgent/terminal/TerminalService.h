#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/terminal/HostDiscovery.h"
#include "MacKivoAgent/terminal/PtyBridge.h"
#include "MacKivoAgent/tools/ToolRunQueue.h"

#include "KivoWire/terminal/TerminalMessage.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace MacKivo {

// The terminals of every phone (the terminal and pty channels): lists tmux sessions and ssh hosts,
// opens, resizes and closes terminals, types into and focuses tmux panes. Terminal ids belong to one
// connection: a phone that reconnects starts with none, and its old terminals are hung up when it goes.
// A phone has at most maxTerminals open, and its tool runs (tmux, the host search) go through a
// ToolRunQueue of its own.
class TerminalService : public QObject, public Service {
public:
    struct Options {
        PtyBridge::Options bridge;
        HostDiscovery::Options hosts;
        std::size_t maxTerminals = 64;                      // open terminals per phone
        int concurrentToolRuns = ToolRunQueue::defaultConcurrent; // per phone, the rest wait
        std::size_t waitingToolRuns = ToolRunQueue::defaultWaiting;
    };

    // The answers beyond those bounds.
    static constexpr std::string_view tooManyTerminalsText = "Too many terminals are open. Close one to open another.";

    TerminalService();
    explicit TerminalService(Options options);
    ~TerminalService() override;

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) override;
    void stop() override;
    bool isBusy() const override;
    QCoro::Task<> whenStopped() override;

    void handle(const KivoWire::TerminalMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);
    void handlePty(const KivoWire::Frame& frame, const std::shared_ptr<KivoWire::PeerLink>& link);

    // How many terminals a link has open (for tests and the status).
    std::size_t terminalCount(const KivoWire::PeerLink* link) const;
    // The most input that has waited at one time for one of the open terminals (for tests).
    qint64 inputPeak() const;

private:
    // What the service holds for one phone: made when the phone's link first reaches the service,
    // dropped in peerGone; going, it hangs up the phone's terminals and refuses its waiting tool runs.
    struct Phone {
        explicit Phone(const Options& options);
        ~Phone();
        std::map<std::uint16_t, std::shared_ptr<PtyBridge>> terminals;
        ToolRunQueue tools;
    };

    // A turn for one of the phone's tool runs; nothing when the service stopped meanwhile, or when
    // too many wait (the phone is then told so).
    static QCoro::Task<std::optional<ToolRunQueue::Turn>> turnFor(QPointer<TerminalService> self,
                                                                  std::shared_ptr<KivoWire::PeerLink> link, ToolRunQueue tools);
    Phone& phone(const std::shared_ptr<KivoWire::PeerLink>& link);
    const Phone* find(const KivoWire::PeerLink* link) const;
    void open(const KivoWire::TerminalMessage::open& request, const std::shared_ptr<KivoWire::PeerLink>& link);
    void close(Phone& phone, std::uint16_t id);
    std::shared_ptr<PtyBridge> bridge(const KivoWire::PeerLink* link, std::uint16_t id) const;

    Options m_options;
    // Keyed by the link itself, held until peerGone: a link made later never finds an older one's state.
    std::map<std::shared_ptr<KivoWire::PeerLink>, std::unique_ptr<Phone>> m_phones;
    bool m_stopped = false;
};

} // namespace MacKivo
