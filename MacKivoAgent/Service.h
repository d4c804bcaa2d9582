#pragma once

#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/coding/Channel.h"
#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/Text.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace MacKivo {

// What every service of the agent is to the model: the channels it serves, the frames of those
// channels from identified phones, word that a phone has gone, and the agent stopping. A service
// decodes its own channels' messages (KivoWire/ChannelMessages.h) and dispatches them with an
// exhaustive std::visit; it keeps per-phone state keyed by the PeerLink and drops it in peerGone.
//
// receive, peerGone, stop and whenStopped are called on the main thread. log may be called from any thread.
class Service {
public:
    virtual ~Service() = default;

    // The channels whose frames the model hands to this service; fixed for the service's life.
    virtual std::vector<KivoWire::Channel> channels() const = 0;
    virtual void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) = 0;
    // The phone's connection has ended: whatever the service keeps for this link goes.
    virtual void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) = 0;
    // The agent is stopping: phones have been told, nothing more is to be sent or started.
    virtual void stop() = 0;
    // Resumes once the outside work the service had under way when it stopped (its tool runs) has
    // ended; the model awaits it before it is done stopping.
    virtual QCoro::Task<> whenStopped() { co_return; }
    // The model has wired the service (log, phones) and it may begin its own work. Called once.
    virtual void start() {}
    // Whether the service has work under way that ending the agent would end for a user: an open
    // terminal, a running build.
    virtual bool isBusy() const { return false; }

    // Writes one line to the agent's log: its words with outside text escaped and clipped in place of
    // %1 … %9 (KivoWire::Text::LogLine). From any thread; the line reaches the log on the main thread.
    template <typename... Args>
    void log(KivoWire::Text::LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const
    {
        m_log(format, args...);
    }
    void log(const KivoWire::Text::LogLine& line) const { m_log(line); }
    // Set by the model before the service receives anything.
    void setLog(std::function<void(const QString&)> log) { m_log = std::move(log); }

    // Whether any phone is connected now; false until the model has wired it. Main thread.
    bool hasConnectedPhones() const { return m_hasConnectedPhones && m_hasConnectedPhones(); }
    void setHasConnectedPhones(std::function<bool()> query) { m_hasConnectedPhones = std::move(query); }

private:
    KivoWire::Text::LogSink m_log;
    std::function<bool()> m_hasConnectedPhones;
};

} // namespace MacKivo
