#pragma once
// A small agent for phone tests: a loopback TLS-PSK listener whose answers each test scripts.
// By default it answers a hello with its own and every ping with a pong of the same id.

#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/transport/SecureTransport.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/transport/WireConnection.h"

#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace PhoneTest {

using namespace KivoWire;

inline std::string identityOf(const QUuid& id) { return KivoWire::uuidText(id); }

class ScriptedAgent : public QTcpServer {
public:
    // One accepted connection and what came over it.
    struct Link {
        std::shared_ptr<WireConnection> wire;
        std::vector<ControlMessage> control;
        std::vector<Frame> frames; // non-control frames
        bool ready = false;
        bool closed = false;
        int index = 0;

        int count(std::size_t caseIndex) const
        {
            return int(std::ranges::count_if(control, [&](const ControlMessage& m) { return m.value.index() == caseIndex; }));
        }
    };

    explicit ScriptedAgent(std::vector<PreSharedKey> keys)
        : m_parameters(SecureTransport::parameters(std::move(keys)))
    {
        QVERIFY(listen(QHostAddress::LocalHost, 0));
    }

    QUuid agentID = QUuid::createUuid();
    std::string name = "Test Agent";
    std::vector<std::unique_ptr<Link>> links;

    // What to do with a phone's hello; the default answers with the agent's own.
    std::function<void(Link&, const Hello&)> onHello = [this](Link& link, const Hello&) { sayHello(link); };
    // What to do with a ping; the default answers with a pong of the same id.
    std::function<void(Link&, std::uint64_t)> onPing = [](Link& link, std::uint64_t id) {
        link.wire->send(ControlMessage{ControlMessage::pong{id}});
    };
    std::function<void(Link&, const PairRequest&)> onPairRequest = [](Link&, const PairRequest&) {};

    // Keys for connections accepted from now on (a pairing adds a device).
    void setKeys(std::vector<PreSharedKey> keys) { m_parameters = SecureTransport::parameters(std::move(keys)); }

    void sayHello(Link& link)
    {
        link.wire->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, agentID, name, Hello::Role::agent}}});
    }

    int pings() const
    {
        int n = 0;
        for (const auto& l : links)
            n += l->count(4);
        return n;
    }
    Link& last() { return *links.back(); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto link = std::make_unique<Link>();
        link->index = int(links.size());
        link->wire = WireConnection::create(descriptor, m_parameters);
        Link* l = link.get();
        QObject::connect(link->wire.get(), &WireConnection::ready, this, [l] { l->ready = true; });
        QObject::connect(link->wire.get(), &WireConnection::closed, this, [l] { l->closed = true; });
        QObject::connect(link->wire.get(), &WireConnection::frame, this, [this, l](const Frame& frame) {
            if (frame.channel != Channel::control) {
                l->frames.push_back(frame);
                return;
            }
            auto message = decodeMessage<ControlMessage>(frame);
            if (!message)
                return;
            l->control.push_back(*message);
            if (const auto* hello = std::get_if<ControlMessage::hello>(&message->value))
                onHello(*l, hello->_0);
            else if (const auto* ping = std::get_if<ControlMessage::ping>(&message->value))
                onPing(*l, ping->id);
            else if (const auto* request = std::get_if<ControlMessage::pairRequest>(&message->value))
                onPairRequest(*l, request->_0);
        });
        link->wire->start();
        links.push_back(std::move(link));
    }

private:
    SecureTransport::Parameters m_parameters;
};

// A phone device: its identity and the key the agent issued to it.
struct Device {
    QUuid id = QUuid::createUuid();
    QByteArray key = SecureTransport::makeKey();
    PreSharedKey preSharedKey() const { return {identityOf(id), key}; }
    PairedAgent agentAt(const ScriptedAgent& agent) const
    {
        return PairedAgent{agent.agentID, agent.name, "127.0.0.1", agent.serverPort(), key};
    }
};

} // namespace PhoneTest
