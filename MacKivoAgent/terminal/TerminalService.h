#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/terminal/HostDiscovery.h"
#include "MacKivoAgent/terminal/PtyBridge.h"

#include "KivoWire/terminal/TerminalMessage.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>

namespace MacKivo {

// The terminals of every phone (the terminal and pty channels): lists tmux sessions and ssh hosts,
// opens, resizes and closes terminals, types into and focuses tmux panes. Terminal ids belong to one
// connection: a phone that reconnects starts with none, and its old terminals are hung up when it goes.
class TerminalService : public QObject, public Service {
public:
    struct Options {
        PtyBridge::Options bridge;
        HostDiscovery::Options hosts;
    };

    explicit TerminalService(Options options = {});
    ~TerminalService() override;

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) override;
    void stop() override;

    void handle(const KivoWire::TerminalMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);
    void handlePty(const KivoWire::Frame& frame, const std::shared_ptr<KivoWire::PeerLink>& link);

    // How many terminals a link has open (for tests and the status).
    std::size_t terminalCount(const KivoWire::PeerLink* link) const;

private:
    void open(const KivoWire::TerminalMessage::open& request, const std::shared_ptr<KivoWire::PeerLink>& link);
    void close(const KivoWire::PeerLink* link, std::uint16_t id);
    std::shared_ptr<PtyBridge> bridge(const KivoWire::PeerLink* link, std::uint16_t id) const;

    Options m_options;
    std::map<const KivoWire::PeerLink*, std::map<std::uint16_t, std::shared_ptr<PtyBridge>>> m_terminals;
    bool m_stopped = false;
};

} // namespace MacKivo
