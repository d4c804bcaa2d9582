#pragma once
// A running agent model for service tests: a temporary home, secrets in memory, a recorded log, one
// paired phone connected over loopback TLS and identified, and the services under test.

#include "MacKivoAgent/AgentModel.h"

#include "support/InMemory.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "support/TestHome.h"
#include "support/WireTestSupport.h"

#include <QCoroTask>
#include <QTest>

#include <map>

namespace ServiceTest {

using namespace KivoWire;

class Harness {
public:
    TestHome home;
    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    PairedDevice device{QUuid::createUuid(), "Phone", SecureTransport::makeKey(), Date::now()};
    std::unique_ptr<MacKivo::AgentModel> model;
    WireTest::Peer phone;

    // `paired` is the phone the agent knows (a new one named "Phone" when not given).
    explicit Harness(std::vector<std::shared_ptr<MacKivo::Service>> services, std::optional<PairedDevice> paired = {})
    {
        if (paired)
            device = *paired;
        model = std::make_unique<MacKivo::AgentModel>(agentOptions(backend, {device}, std::move(services), log, QStringLiteral("Test computer")));
    }
    ~Harness()
    {
        if (phone.connection)
            phone.connection->close();
        QCoro::waitFor(model->stop());
    }

    // Connects the phone and says hello; false when the agent did not take it within 10 s.
    [[nodiscard]] bool connect()
    {
        if (!QTest::qWaitFor([&] { return model->server().listeningPort().has_value(); }, 10000))
            return false;
        phone = WireTest::connectClient(*model->server().listeningPort(), PreSharedKey{uuidText(device.id), device.key});
        if (!QTest::qWaitFor([&] { return phone.recorder->isReady(); }, 10000))
            return false;
        phone.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, device.id, "Phone", Hello::Role::phone}}});
        return QTest::qWaitFor([&] { return model->server().connected().size() == 1; }, 10000);
    }

    template <class Message>
    void send(Channel channel, const Message& message)
    {
        phone.connection->send(*makeFrame(channel, message));
    }
    void send(Frame frame) { phone.connection->send(std::move(frame)); }

    // Every message of type `Message` received on `channel` so far, in order.
    template <class Message>
    std::vector<Message> received(Channel channel) const
    {
        std::vector<Message> messages;
        for (const Frame& frame : phone.recorder->frames)
            if (frame.channel == channel)
                if (auto message = decodeMessage<Message>(frame))
                    messages.push_back(std::move(*message));
        return messages;
    }
    std::vector<Frame> frames(Channel channel) const
    {
        std::vector<Frame> frames;
        for (const Frame& frame : phone.recorder->frames)
            if (frame.channel == channel)
                frames.push_back(frame);
        return frames;
    }
};

} // namespace ServiceTest
