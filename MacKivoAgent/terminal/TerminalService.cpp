#include "MacKivoAgent/terminal/TerminalService.h"

#include "MacKivoAgent/terminal/Logging.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/terminal/PtyFrame.h"

#include <QPointer>

namespace MacKivo {

using KivoWire::Channel;
using KivoWire::PeerLink;
using KivoWire::TerminalMessage;
using KivoWire::TerminalTarget;

namespace {

void send(const std::shared_ptr<PeerLink>& link, TerminalMessage message) { link->send(message, Channel::terminal); }

TerminalMessage failed(std::optional<std::uint16_t> id, const Tmux::Failure& failure)
{
    return TerminalMessage{TerminalMessage::failed{id, failure.description().toStdString()}};
}

// "tmux NAME", "ssh HOST" or "a shell", with the phone's text made visible.
QString described(const TerminalTarget& target)
{
    return std::visit(KivoWire::overloaded{
        [](const TerminalTarget::tmux& tmux) { return "tmux " + KivoWire::Text::visibleText(tmux.session); },
        [](const TerminalTarget::ssh& ssh) { return "ssh " + KivoWire::Text::visibleText(ssh.host); },
        [](const TerminalTarget::shell&) { return QStringLiteral("a shell"); },
    }, target.value);
}

} // namespace

TerminalService::TerminalService(Options options) : m_options(std::move(options)) {}

TerminalService::~TerminalService() { stop(); }

std::vector<Channel> TerminalService::channels() const { return {Channel::terminal, Channel::pty}; }

void TerminalService::receive(const std::shared_ptr<PeerLink>& link, const KivoWire::Frame& frame)
{
    if (m_stopped)
        return;
    if (frame.channel == Channel::pty)
        return handlePty(frame, link);
    auto message = KivoWire::decodeMessage<TerminalMessage>(frame);
    if (!message) {
        qCDebug(lcTerminal) << "dropped a terminal message that does not decode:" << message.error().description().c_str();
        return;
    }
    handle(*message, link);
}

void TerminalService::handle(const TerminalMessage& message, const std::shared_ptr<PeerLink>& link)
{
    QPointer self(this);
    std::visit(KivoWire::overloaded{
        [&](const TerminalMessage::listSessions&) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link) -> QCoro::Task<> {
                const auto sessions = co_await Tmux::listSessions();
                if (!self || self->m_stopped)
                    co_return;
                send(link, sessions ? TerminalMessage{TerminalMessage::sessions{*sessions}} : failed(std::nullopt, sessions.error()));
            }(self, link);
        },
        [&](const TerminalMessage::listHosts&) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link, HostDiscovery::Options options) -> QCoro::Task<> {
                auto hosts = co_await HostDiscovery::discoverHosts(options);
                if (!self || self->m_stopped)
                    co_return;
                send(link, TerminalMessage{TerminalMessage::hosts{std::move(hosts)}});
            }(self, link, m_options.hosts);
        },
        [&](const TerminalMessage::open& request) { open(request, link); },
        [&](const TerminalMessage::resize& request) {
            if (const auto bridge = this->bridge(link.get(), request.id))
                bridge->resize(request.rows, request.cols);
        },
        [&](const TerminalMessage::close& request) { close(link.get(), request.id); },
        [&](const TerminalMessage::sendKeys& request) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link, TerminalMessage::sendKeys request) -> QCoro::Task<> {
                const auto sent = co_await Tmux::sendKeys(QString::fromStdString(request.pane),
                                                          QString::fromStdString(request.text), request.pressEnter);
                if (!sent && self && !self->m_stopped)
                    send(link, failed(std::nullopt, sent.error()));
            }(self, link, request);
        },
        [&](const TerminalMessage::focusPane& request) {
            [](QString pane) -> QCoro::Task<> { co_await Tmux::focusPane(pane); }(QString::fromStdString(request.pane));
        },
        // Only the agent sends these.
        [](const TerminalMessage::sessions&) {},
        [](const TerminalMessage::hosts&) {},
        [](const TerminalMessage::opened&) {},
        [](const TerminalMessage::exited&) {},
        [](const TerminalMessage::failed&) {},
    }, message.value);
}

void TerminalService::open(const TerminalMessage::open& request, const std::shared_ptr<PeerLink>& link)
{
    close(link.get(), request.id);
    auto bridge = PtyBridge::create(request.id, link, request.target, request.cols, request.rows, m_options.bridge);
    if (!bridge) {
        send(link, failed(request.id, bridge.error()));
        return;
    }
    m_terminals[link.get()][request.id] = std::move(*bridge);
    send(link, TerminalMessage{TerminalMessage::opened{request.id}});
    log(KivoWire::Text::visibleText(link->deviceName) + " opened " + described(request.target));
}

void TerminalService::close(const PeerLink* link, std::uint16_t id)
{
    const auto terminals = m_terminals.find(link);
    if (terminals == m_terminals.end())
        return;
    if (const auto found = terminals->second.find(id); found != terminals->second.end()) {
        found->second->terminate();
        terminals->second.erase(found);
    }
}

std::shared_ptr<PtyBridge> TerminalService::bridge(const PeerLink* link, std::uint16_t id) const
{
    const auto terminals = m_terminals.find(link);
    if (terminals == m_terminals.end())
        return nullptr;
    const auto found = terminals->second.find(id);
    return found == terminals->second.end() ? nullptr : found->second;
}

void TerminalService::handlePty(const KivoWire::Frame& frame, const std::shared_ptr<PeerLink>& link)
{
    const auto payload = KivoWire::PtyFrame::decode(frame);
    if (!payload)
        return;
    if (const auto bridge = this->bridge(link.get(), payload->id))
        bridge->send(payload->data);
}

void TerminalService::peerGone(const std::shared_ptr<PeerLink>& link)
{
    const auto terminals = m_terminals.find(link.get());
    if (terminals == m_terminals.end())
        return;
    for (const auto& [id, bridge] : terminals->second)
        bridge->terminate();
    m_terminals.erase(terminals);
}

void TerminalService::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    for (const auto& [link, terminals] : m_terminals)
        for (const auto& [id, bridge] : terminals)
            bridge->terminate();
    m_terminals.clear();
    // Hung-up children end at once; one that lingers is killed.
    PtyProcess::endAll(std::chrono::seconds(2));
}

std::size_t TerminalService::terminalCount(const PeerLink* link) const
{
    const auto terminals = m_terminals.find(link);
    return terminals == m_terminals.end() ? 0 : terminals->second.size();
}

} // namespace MacKivo
