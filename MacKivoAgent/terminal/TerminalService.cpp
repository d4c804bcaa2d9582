#include "MacKivoAgent/terminal/TerminalService.h"

#include "MacKivoAgent/terminal/Logging.h"
#include "MacKivoAgent/tools/CommandRunner.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/terminal/PtyFrame.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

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

// The answer to a request beyond what one phone may have waiting.
TerminalMessage busy()
{
    return TerminalMessage{TerminalMessage::failed{std::nullopt, std::string(ToolRunQueue::busyText)}};
}

// "tmux NAME", "ssh HOST" or "a shell", for a log line.
KivoWire::Text::LogLine described(const TerminalTarget& target)
{
    using KivoWire::Text::LogLine;
    return std::visit(KivoWire::overloaded{
        [](const TerminalTarget::tmux& tmux) { return LogLine("tmux %1", tmux.session); },
        [](const TerminalTarget::ssh& ssh) { return LogLine("ssh %1", ssh.host); },
        [](const TerminalTarget::shell&) { return LogLine("a shell"); },
    }, target.value);
}

} // namespace

TerminalService::Phone::Phone(const Options& options) : tools(options.concurrentToolRuns, options.waitingToolRuns) {}

TerminalService::Phone::~Phone()
{
    for (const auto& [id, bridge] : terminals)
        bridge->terminate();
    tools.close();
}

TerminalService::TerminalService() : TerminalService(Options{}) {}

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

TerminalService::Phone& TerminalService::phone(const std::shared_ptr<PeerLink>& link)
{
    auto& phone = m_phones[link];
    if (!phone)
        phone = std::make_unique<Phone>(m_options);
    return *phone;
}

const TerminalService::Phone* TerminalService::find(const PeerLink* link) const
{
    const auto found = std::ranges::find_if(m_phones, [link](const auto& entry) { return entry.first.get() == link; });
    return found == m_phones.end() ? nullptr : found->second.get();
}

void TerminalService::handle(const TerminalMessage& message, const std::shared_ptr<PeerLink>& link)
{
    QPointer self(this);
    // The phone's tool runs take turns; each coroutine holds a copy of the queue, never the phone.
    const ToolRunQueue tools = phone(link).tools;
    std::visit(KivoWire::overloaded{
        [&](const TerminalMessage::listSessions&) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link, ToolRunQueue tools) -> QCoro::Task<> {
                const auto turn = co_await turnFor(self, link, tools);
                if (!turn)
                    co_return;
                const auto sessions = co_await Tmux::listSessions();
                if (!self || self->m_stopped)
                    co_return;
                send(link, sessions ? TerminalMessage{TerminalMessage::sessions{*sessions}} : failed(std::nullopt, sessions.error()));
            }(self, link, tools);
        },
        [&](const TerminalMessage::listHosts&) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link, ToolRunQueue tools, HostDiscovery::Options options) -> QCoro::Task<> {
                const auto turn = co_await turnFor(self, link, tools);
                if (!turn)
                    co_return;
                auto hosts = co_await HostDiscovery::discoverHosts(options);
                if (!self || self->m_stopped)
                    co_return;
                send(link, TerminalMessage{TerminalMessage::hosts{std::move(hosts)}});
            }(self, link, tools, m_options.hosts);
        },
        [&](const TerminalMessage::open& request) { open(request, link); },
        [&](const TerminalMessage::resize& request) {
            if (const auto bridge = this->bridge(link.get(), request.id))
                bridge->resize(request.rows, request.cols);
        },
        [&](const TerminalMessage::close& request) { close(phone(link), request.id); },
        [&](const TerminalMessage::sendKeys& request) {
            [](QPointer<TerminalService> self, std::shared_ptr<PeerLink> link, ToolRunQueue tools, TerminalMessage::sendKeys request) -> QCoro::Task<> {
                const auto turn = co_await turnFor(self, link, tools);
                if (!turn)
                    co_return;
                const auto sent = co_await Tmux::sendKeys(QString::fromStdString(request.pane),
                                                          QString::fromStdString(request.text), request.pressEnter);
                if (!sent && self && !self->m_stopped)
                    send(link, failed(std::nullopt, sent.error()));
            }(self, link, tools, request);
        },
        [&](const TerminalMessage::focusPane& request) {
            [](ToolRunQueue tools, QString pane) -> QCoro::Task<> {
                // Focusing fails without a word, and so does one too many.
                if (const auto turn = co_await tools.turn())
                    co_await Tmux::focusPane(pane);
            }(tools, QString::fromStdString(request.pane));
        },
        // Only the agent sends these.
        [](const TerminalMessage::sessions&) {},
        [](const TerminalMessage::hosts&) {},
        [](const TerminalMessage::opened&) {},
        [](const TerminalMessage::exited&) {},
        [](const TerminalMessage::failed&) {},
    }, message.value);
}

QCoro::Task<std::optional<ToolRunQueue::Turn>> TerminalService::turnFor(QPointer<TerminalService> self,
                                                                        std::shared_ptr<PeerLink> link, ToolRunQueue tools)
{
    auto turn = co_await tools.turn();
    if (!self || self->m_stopped)
        co_return std::nullopt;
    if (!turn)
        send(link, busy());
    co_return std::move(turn);
}

void TerminalService::open(const TerminalMessage::open& request, const std::shared_ptr<PeerLink>& link)
{
    Phone& phone = this->phone(link);
    close(phone, request.id);
    if (phone.terminals.size() >= m_options.maxTerminals) {
        send(link, TerminalMessage{TerminalMessage::failed{request.id, std::string(tooManyTerminalsText)}});
        return;
    }
    // Which bridge a start report is about, filled in below (before any report reaches the main thread).
    auto which = std::make_shared<std::weak_ptr<PtyBridge>>();
    const KivoWire::Text::LogLine line("%1 opened %2", link->deviceName, described(request.target));
    const auto report = [self = QPointer(this), link, id = request.id, which, line](bool started) {
        // On the pty thread: the rest happens on the main thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, link, id, which, line, started] {
            if (!self || self->m_stopped)
                return;
            if (started)
                return self->log(line);
            // A terminal that did not start is no longer counted (unless the id is in use again).
            const auto phone = self->m_phones.find(link);
            if (phone == self->m_phones.end())
                return;
            const auto found = phone->second->terminals.find(id);
            if (found != phone->second->terminals.end() && found->second == which->lock())
                phone->second->terminals.erase(found);
        }, Qt::QueuedConnection);
    };
    auto bridge = PtyBridge::create(request.id, link, request.target, request.cols, request.rows, m_options.bridge, report);
    if (!bridge) {
        send(link, failed(request.id, bridge.error()));
        return;
    }
    *which = *bridge;
    phone.terminals[request.id] = std::move(*bridge);
}

void TerminalService::close(Phone& phone, std::uint16_t id)
{
    if (const auto found = phone.terminals.find(id); found != phone.terminals.end()) {
        found->second->terminate();
        phone.terminals.erase(found);
    }
}

std::shared_ptr<PtyBridge> TerminalService::bridge(const PeerLink* link, std::uint16_t id) const
{
    const Phone* phone = find(link);
    if (!phone)
        return nullptr;
    const auto found = phone->terminals.find(id);
    return found == phone->terminals.end() ? nullptr : found->second;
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
    m_phones.erase(link); // the phone's destructor hangs up its terminals
}

void TerminalService::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_phones.clear();
    // Hung-up children end at once; one that lingers is killed. Tool runs under way end now.
    PtyProcess::endAll(std::chrono::seconds(2));
    CommandRunner::endAll();
}

QCoro::Task<> TerminalService::whenStopped() { return CommandRunner::allEnded(); }

bool TerminalService::isBusy() const
{
    return std::ranges::any_of(m_phones, [](const auto& entry) { return !entry.second->terminals.empty(); });
}

std::size_t TerminalService::terminalCount(const PeerLink* link) const
{
    const Phone* phone = find(link);
    return phone ? phone->terminals.size() : 0;
}

qint64 TerminalService::inputPeak() const
{
    qint64 peak = 0;
    for (const auto& [link, phone] : m_phones)
        for (const auto& [id, bridge] : phone->terminals)
            peak = std::max(peak, bridge->inputPeak());
    return peak;
}

} // namespace MacKivo
