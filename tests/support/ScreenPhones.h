/*
 * Test support that runs an agent model and its phones in one process. Agent creates the pairings,
 * hands them with the screen service to the model, and its connect() then opens a connection for
 * as many phones as asked. From there a test sends through Phone and reads back what its peer's
 * recorder has gathered, decoded anew at each call. Received frames arrive while the event loop
 * runs, so the free helpers send first and then wait with QTest::qWaitFor.
 */
#pragma once
// An agent with the screen service and two paired phones ("Pad" and "Phone") that speak to it over
// loopback TLS, with what each phone received: screen messages and video.

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "support/InMemory.h"
#include "support/TestHome.h"
#include "support/WireTestSupport.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/screen/VideoPacket.h"

#include <QCoroTask>
#include <QTest>

#include <algorithm>
#include <optional>
#include <vector>

namespace ScreenTest {

using namespace KivoWire;
using MacKivo::AgentModel;
using MacKivo::ScreenService;
using ServiceTest::MemoryBackend;
using ServiceTest::RecordingLog;
using ServiceTest::agentOptions;

// A phone of the agent: its pairing and its connection.
struct Phone {
    PairedDevice device;
    // Empty until Agent::connect() fills it; sending, reading and clearing all go through it, so
    // they need a connected phone.
    WireTest::Peer peer;

    template <class Message>
    void send(Channel channel, const Message& message) const
    {
        peer.connection->send(*makeFrame(channel, message));
    }
    void send(const ScreenMessage& message) const { send(Channel::screen, message); }
    void input(const InputEvent& event) const { send(Channel::input, event); }

    // In order of arrival. Frames of other channels and frames that don't decode are skipped, so a
    // missing message shows only as a shorter list.
    std::vector<ScreenMessage> screen() const
    {
        std::vector<ScreenMessage> messages;
        for (const Frame& frame : peer.recorder->frames)
            if (frame.channel == Channel::screen)
                if (auto message = decodeMessage<ScreenMessage>(frame))
                    messages.push_back(std::move(*message));
        return messages;
    }
    // Only the messages holding one alternative of the variant, copied out in order. The inner
    // screen() call means the overload above, since Case can't be deduced from it.
    template <class Case>
    std::vector<Case> screen() const
    {
        std::vector<Case> found;
        for (const auto& message : screen())
            if (const auto* c = std::get_if<Case>(&message.value))
                found.push_back(*c);
        return found;
    }
    std::vector<VideoPacket> video() const
    {
        std::vector<VideoPacket> packets;
        for (const Frame& frame : peer.recorder->frames)
            if (auto packet = VideoPacket::fromFrame(frame))
                packets.push_back(std::move(*packet));
        return packets;
    }
    // Empties the one list behind both screen() and video(), so that a later wait sees only what
    // comes after.
    void clear() const { peer.recorder->frames.clear(); }
};

std::optional<std::string> reason(const ScreenMessage::stopped& stopped) { return stopped.reason; }

// An agent with the screen service and two paired phones.
struct Agent {
    // Declared first, so it is made before the backend, service and model and destroyed after
    // them.
    TestHome home;
    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<Phone> phones;
    std::shared_ptr<ScreenService> service;
    std::unique_ptr<AgentModel> model;

    explicit Agent(ScreenService::Options options = {})
    {
        // Replaces whatever delay the caller's options held.
        options.focusProbeDelay = std::chrono::milliseconds(150);
        service = std::make_shared<ScreenService>(std::move(options));
        std::vector<PairedDevice> devices;
        for (const char* name : {"Pad", "Phone"}) {
            // The same device goes to the phone and to the model, so both ends hold the same id
            // and key.
            phones.push_back({PairedDevice{QUuid::createUuid(), name, SecureTransport::makeKey(), Date::now()}, {}});
            devices.push_back(phones.back().device);
        }
        model = std::make_unique<AgentModel>(agentOptions(backend, devices, {service}, log, QStringLiteral("Test computer")));
    }
    ~Agent()
    {
        // Phones that were never connected have no connection to close. The model is stopped to
        // its end here, while the service, log and backend still exist.
        for (auto& phone : phones)
            if (phone.peer.connection)
                phone.peer.connection->close();
        QCoro::waitFor(model->stop());
    }

    // Connects the first count phones, at most the two there are. Each wait has its own 10 s: with
    // count 2 there are four of them (port, two handshakes, final count), so failure can take up
    // to 40 s.
    [[nodiscard]] bool connect(std::size_t count = 1)
    {
        if (!QTest::qWaitFor([&] { return model->server().listeningPort().has_value(); }, 10000))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            Phone& phone = phones[i];
            phone.peer = WireTest::connectClient(*model->server().listeningPort(), PreSharedKey{uuidText(phone.device.id), phone.device.key});
            if (!QTest::qWaitFor([&] { return phone.peer.recorder->isReady(); }, 10000))
                return false;
            phone.peer.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, phone.device.id, phone.device.name, Hello::Role::phone}}});
        }
        // The number must match exactly: a further phone still connected from earlier makes this
        // time out.
        return QTest::qWaitFor([&] { return model->server().connected().size() == count; }, 10000);
    }

    int logCount(const QString& line) const { return int(log->lines.count(line)); }
};

ScreenMessage startDisplay(std::int64_t fps = 30)
{
    return ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{0}}, 1280, 720, fps}};
}

// The sources as the phone asks for them: the first list it received, once it came (within 10 s).
std::optional<ScreenMessage::sources> askSources(const Phone& phone)
{
    phone.send(ScreenMessage{ScreenMessage::listSources{}});
    // A list received earlier satisfies this at once and is the one returned; clear() beforehand
    // makes it wait for a new one.
    if (!QTest::qWaitFor([&] { return !phone.screen<ScreenMessage::sources>().empty(); }, 10000))
        return std::nullopt;
    return phone.screen<ScreenMessage::sources>().front();
}

// The first display's identifier, as the phone would learn it.
std::uint32_t firstDisplay(const Phone& phone)
{
    const auto sources = askSources(phone);
    // 0 stands for no answer as well as for an empty list, and start(0) then builds the same
    // message as startDisplay().
    return !sources || sources->displays.empty() ? 0 : sources->displays.front().id;
}

ScreenMessage start(std::uint32_t display, std::int64_t fps = 30)
{
    return ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{display}}, 1280, 720, fps}};
}

// False as well for packets that hold no picture.
bool isKeyframe(const VideoPacket& packet)
{
    const auto* picture = std::get_if<VideoPacket::picture>(&packet.value);
    return picture && picture->isKeyframe;
}

} // namespace ScreenTest
