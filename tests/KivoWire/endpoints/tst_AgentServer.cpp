// The agent server end to end over loopback TLS, with WireConnection clients playing the phone.
#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"

#include "support/WireTestSupport.h"
#include "support/Printing.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <limits>

using namespace KivoWire;
using namespace std::chrono_literals;

namespace {

// Runs a server coroutine to completion inside the test's event loop.
template <class T>
T await(QCoro::Task<T>&& task)
{
    // The wait runs a nested event loop, so callbacks, timers and other connections go on
    // meanwhile, and a test's recorded state may have changed when this returns.
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

// Decodes all frames received so far, in order of arrival, so each call gives a fresh snapshot.
// Control frames that do not decode are skipped and do not show up in the counts the tests
// compare.
std::vector<ControlMessage> controlMessages(const WireTest::Recorder& recorder)
{
    std::vector<ControlMessage> messages;
    for (const auto& frame : recorder.frames) {
        if (frame.channel == Channel::control) {
            if (auto message = decodeMessage<ControlMessage>(frame))
                messages.push_back(*message);
        }
    }
    return messages;
}

// The first message of this case, by value.
template <class Case>
std::optional<Case> find(const std::vector<ControlMessage>& messages)
{
    for (const auto& message : messages) {
        // The case is copied out because callers often pass a temporary vector, and a pointer into
        // it would dangle once the statement ends.
        if (const auto* found = std::get_if<Case>(&message.value))
            return *found;
    }
    return std::nullopt;
}

// The defaults make a hello the agent accepts when the id belongs to the key in use, so a test
// spells out only the part it wants to be wrong.
ControlMessage phoneHello(const QUuid& id, std::uint16_t version = protocolVersion, Hello::Role role = Hello::Role::phone)
{
    return ControlMessage{ControlMessage::hello{Hello{version, id, "Test phone", role}}};
}

// Each call makes a new id and key, so devices are distinct even if their names are equal.
PairedDevice device(const char* name)
{
    return PairedDevice{QUuid::createUuid(), name, SecureTransport::makeKey(), Date::now()};
}

// The identity shown in the handshake is the device id as text, so key and id belong together from
// the start; the hello is later held against that.
PreSharedKey keyOf(const PairedDevice& d) { return PreSharedKey{uuidText(d.id), d.key}; }

} // namespace

// Each test starts a server, connects clients to it and then checks both sides: what a client's
// recorder received, and what the server's callbacks put into the lists below. Those lists fill
// only while the event loop runs, so a test must wait with a QTRY_ macro or await before it reads
// something that is still to happen.
class tst_AgentServer : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentServer> server;
    QStringList logLines;
    // Keeping the shared pointers holds ended links in memory, so a newer link cannot get the same
    // address and compare equal to an old one.
    std::vector<std::shared_ptr<PeerLink>> gone;
    std::vector<std::pair<std::shared_ptr<PeerLink>, Frame>> delivered;
    const QUuid agentID = QUuid::createUuid();

    // Port 0 lets the system pick a free port, so tests do not collide with other programs; read
    // the real one with port(). The callbacks are set before the start so that the first
    // "Listening on port" line is recorded too.
    AgentServer& makeServer(std::vector<PairedDevice> devices, std::chrono::milliseconds watchdog = 10s)
    {
        server = std::make_unique<AgentServer>(agentID, "Test agent", 0, std::move(devices), watchdog);
        server->log = [this](const QString& line) { logLines << line; };
        server->onPeerGone = [this](const std::shared_ptr<PeerLink>& link) { gone.push_back(link); };
        server->onFrame = [this](const std::shared_ptr<PeerLink>& link, const Frame& frame) { delivered.emplace_back(link, frame); };
        const auto started = await(server->start());
        // QVERIFY contains a plain return and cannot stand in a function that returns a reference,
        // so a failed start only warns here.
        if (!started)
            qWarning("start failed: %s", started.error().message.c_str());
        return *server;
    }

    // Zero stands for "not listening", as no listener ever has that port.
    std::uint16_t port() const { return server->listeningPort().value_or(0); }

    // A phone connected with this device's key that has said hello and been answered.
    WireTest::Peer connectPhone(const PairedDevice& d)
    {
        auto phone = WireTest::connectClient(port(), keyOf(d));
        // On failure QTRY_VERIFY executes a plain return, which would not compile in a function
        // returning a Peer. The lambda gives it something to return from; the failure is recorded,
        // but this function carries on.
        [&] { QTRY_VERIFY(phone.recorder->isReady()); }();
        phone.connection->send(phoneHello(d.id));
        // The agent's hello is the sign that the phone was accepted far enough to go on. Tests
        // still wait for connected() on their own rather than assume that it is filled by now.
        [&] { QTRY_VERIFY(find<ControlMessage::hello>(controlMessages(*phone.recorder))); }();
        return phone;
    }

private slots:
    // Qt Test calls this before every test function and every data row on the same object, so
    // without it one row would see the lines and links of the row before.
    void init()
    {
        logLines.clear();
        gone.clear();
        delivered.clear();
    }
    // Runs after a failed test as well, since a failing macro returns only from the test function.
    // The next test therefore starts with no server.
    void cleanup() { server.reset(); }

    void pairsFromALinkThenConnectsAndPings()
    {
        auto& s = makeServer({});
        QVERIFY(port() != 0);
        // value(0) gives an empty string if nothing was logged, so the comparison fails instead of
        // reading past the end of the list.
        QCOMPARE(logLines.value(0), QStringLiteral("Listening on port %1 for 0 paired device(s)").arg(port()));
        std::vector<std::vector<PairedDevice>> saved;
        s.onDevicesChanged = [&](const std::vector<PairedDevice>& devices) { saved.push_back(devices); };

        const auto link = await(s.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        QVERIFY(s.pairing() == *link);
        QCOMPARE(link->agentID, agentID);
        QCOMPARE(link->secret.size(), 32);

        // The phone pairs: hello and pairRequest at once, without waiting for the answer.
        const QUuid phoneID = QUuid::createUuid();
        auto phone = WireTest::connectClient(link->port, link->preSharedKey());
        QTRY_VERIFY(phone.recorder->isReady());
        phone.connection->send(phoneHello(phoneID));
        phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{phoneID, "Anna phone"}}});
        // The agent closes the connection once it has paired, so after this wait the list of
        // messages is complete and can be checked by position.
        QTRY_VERIFY(phone.recorder->isClosed());
        QVERIFY(!phone.recorder->error);

        const auto messages = controlMessages(*phone.recorder);
        QCOMPARE(messages.size(), 3u);
        const auto* agentHello = std::get_if<ControlMessage::hello>(&messages[0].value);
        QVERIFY(agentHello);
        // The inner parentheses keep the preprocessor from splitting the braces at their commas.
        // The version is written as 2, not as protocolVersion, so a change of that constant is
        // noticed here.
        QCOMPARE(agentHello->_0, (Hello{2, agentID, "Test agent", Hello::Role::agent}));
        const auto* grant = std::get_if<ControlMessage::paired>(&messages[1].value);
        QVERIFY(grant);
        // The grant names the main listener's port, which is where the phone must connect from now
        // on, not link->port, where it paired.
        QCOMPARE(grant->_0.port, port());
        QCOMPARE(grant->_0.key.size(), 32);
        QCOMPARE(messages[2], ControlMessage{ControlMessage::goodbye{"Paired"}});

        QCOMPARE(saved.size(), 1u);
        QCOMPARE(s.devices().size(), 1u);
        QCOMPARE(s.devices()[0].id, phoneID);
        QCOMPARE(s.devices()[0].name, std::string("Anna phone"));
        QCOMPARE(s.devices()[0].key, grant->_0.key);
        QVERIFY(!s.pairing());
        QVERIFY(logLines.contains("Paired with Anna phone"));

        // The invitation was for one use only.
        auto late = WireTest::connectClient(link->port, link->preSharedKey());
        QTRY_VERIFY(late.recorder->isClosed());
        // Checked only after the close: earlier, "not ready" could just mean that the handshake
        // was still under way.
        QVERIFY(!late.recorder->isReady());

        // The main listener was rebuilt on the same port with the new key.
        QTRY_VERIFY(logLines.contains(QStringLiteral("Listening on port %1 for 1 paired device(s)").arg(port())));
        auto paired = connectPhone(s.devices()[0]);
        QTRY_COMPARE(s.connected().size(), 1u);
        QCOMPARE(s.connected()[0].name, std::string("Anna phone"));
        QVERIFY(logLines.contains("Anna phone connected from 127.0.0.1"));

        // JSON readers that go through a double would round this value to 18446744073709551616, so
        // it shows that ids keep all 64 bits.
        const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t id : {std::uint64_t(7), largest})
            paired.connection->send(ControlMessage{ControlMessage::ping{id}});
        QTRY_VERIFY(find<ControlMessage::pong>(controlMessages(*paired.recorder)));
        // Frame 0 is the agent's hello and frames 1 and 2 are the pongs, in the order of the
        // pings. The payloads are compared as raw bytes, which fixes the JSON text itself and not
        // just its meaning after decoding.
        QTRY_COMPARE(paired.recorder->frames.size(), 3u);
        QCOMPARE(paired.recorder->frames[1].payload, QByteArray(R"({"pong":{"id":7}})"));
        QCOMPARE(paired.recorder->frames[2].payload, QByteArray(R"({"pong":{"id":18446744073709551615}})"));
    }

    // Each row: the hello a phone holding device A's key sends, and what the agent must answer.
    void helloRules_data()
    {
        // The kind picks the hello that helloRules sends. An empty goodbye marks the row in which
        // the phone is accepted.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("agentHello");
        QTest::addColumn<QString>("goodbye");
        // A wrong version or role is refused before the agent introduces itself, so no agent hello
        // is expected here. The rows with a wrong id expect one, followed by the goodbye.
        QTest::newRow("version 1") << 0 << false << "Nimbrel versions don't match. Update the app and the agent.";
        QTest::newRow("agent role") << 1 << false << "Nimbrel versions don't match. Update the app and the agent.";
        QTest::newRow("unknown device") << 2 << true << "This device isn't paired with this Mac";
        // B is paired, but the handshake used A's key. The id must be the one that key belongs to,
        // or one paired device could pass for another.
        QTest::newRow("another paired device") << 3 << true << "This device isn't paired with this Mac";
        QTest::newRow("its own device") << 4 << true << "";
    }
    void helloRules()
    {
        QFETCH(int, kind);
        QFETCH(bool, agentHello);
        QFETCH(QString, goodbye);
        const auto a = device("A");
        const auto b = device("B");
        makeServer({a, b});

        auto phone = WireTest::connectClient(port(), keyOf(a));
        QTRY_VERIFY(phone.recorder->isReady());
        const ControlMessage hello = kind == 0   ? phoneHello(a.id, 1)
                                     : kind == 1 ? phoneHello(a.id, 2, Hello::Role::agent)
                                     : kind == 2 ? phoneHello(QUuid::createUuid())
                                     : kind == 3 ? phoneHello(b.id)
                                                 : phoneHello(a.id);
        phone.connection->send(hello);
        // The accepted row has no close to wait for, so it waits for the connected list and leaves
        // before the checks on refusals.
        if (goodbye.isEmpty()) {
            QTRY_COMPARE(server->connected().size(), 1u);
            QCOMPARE(server->connected()[0].id, a.id);
            QVERIFY(!phone.recorder->isClosed());
            return;
        }
        QTRY_VERIFY(phone.recorder->isClosed());
        const auto messages = controlMessages(*phone.recorder);
        // Since the connection is closed, no more messages can come, so a missing hello is final
        // and not merely late.
        QCOMPARE(bool(find<ControlMessage::hello>(messages)), agentHello);
        const auto bye = find<ControlMessage::goodbye>(messages);
        QVERIFY(bye);
        QCOMPARE(QString::fromStdString(bye->reason), goodbye);
        QVERIFY(server->connected().empty());
    }

    void secondConnectionReplacesTheFirst()
    {
        const auto a = device("A");
        makeServer({a});
        auto first = connectPhone(a);
        QTRY_COMPARE(server->connected().size(), 1u);
        // The client cannot see the server's side of its connection. This frame is sent only so
        // that onFrame hands over the first link, for comparison with the links reported gone.
        first.connection->send(Frame{Channel::jobs, "{}"});
        QTRY_COMPARE(delivered.size(), 1u);
        const auto firstLink = delivered[0].first;

        auto second = connectPhone(a);
        QTRY_VERIFY(first.recorder->isClosed());
        QTRY_COMPARE(gone.size(), 1u);
        QVERIFY(gone[0] == firstLink);
        QCOMPARE(server->connected().size(), 1u);
        // The device is still connected through the second link, so replacing the first is
        // reported to onPeerGone but not logged as a disconnection.
        QVERIFY(!logLines.contains("A disconnected"));

        second.connection->close();
        QTRY_COMPARE(gone.size(), 2u);
        // Makes sure the second report is about the second link and not the first one reported
        // twice.
        QVERIFY(gone[1] != firstLink);
        QTRY_VERIFY(logLines.contains("A disconnected"));
        QVERIFY(server->connected().empty());
    }

    void silentConnectionIsClosedByTheWatchdog()
    {
        const auto a = device("A");
        // The phone below has the same 300 ms to say its hello, so the time cannot be cut much
        // further without making this test depend on the machine's speed.
        makeServer({a}, 300ms);
        // An identified phone outlives its watchdog; it was accepted first, so by the time the
        // silent connection's watchdog fires, the phone's has fired too.
        auto phone = connectPhone(a);
        auto silent = WireTest::connectClient(port(), keyOf(a));
        // Waiting for ready first shows that the handshake succeeded, so the close that follows is
        // due to the missing hello.
        QTRY_VERIFY(silent.recorder->isReady());
        QTRY_VERIFY(silent.recorder->isClosed());
        // The watchdog closes without a goodbye, and the agent does not send its own hello first.
        QVERIFY(silent.recorder->frames.empty());
        QVERIFY(!phone.recorder->isClosed());
    }

    void serviceFramesFlowOnlyAfterTheHello()
    {
        const auto a = device("A");
        makeServer({a});
        auto phone = WireTest::connectClient(port(), keyOf(a));
        QTRY_VERIFY(phone.recorder->isReady());
        // Sent before the hello, so it must be dropped, yet without closing the connection,
        // because the frames after it still have to work.
        phone.connection->send(Frame{Channel::screen, "{\"listSources\":{}}"});
        phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{a.id, "A"}}}); // ignored here
        phone.connection->send(phoneHello(a.id));
        phone.connection->send(Frame{Channel::terminal, "{\"listSessions\":{}}"});
        QTRY_COMPARE(delivered.size(), 1u);
        // Frames of one connection keep their order. Had the screen frame been let through, it
        // would stand here in place of the terminal frame.
        QCOMPARE(delivered[0].second.channel, Channel::terminal);
        QCOMPARE(delivered[0].first->deviceID, a.id);
        QCOMPARE(delivered[0].first->deviceName, std::string("A"));
        // The pairRequest above added nothing: on the main port it neither pairs a device nor ends
        // the connection.
        QCOMPARE(server->devices().size(), 1u);

        // The link answers through the same connection.
        delivered[0].first->send(ControlMessage{ControlMessage::ping{1}}, Channel::terminal);
        // The reply travels on the terminal channel, and controlMessages looks only at the control
        // channel, so the raw frames are searched.
        QTRY_VERIFY(std::ranges::any_of(phone.recorder->frames, [](const Frame& f) { return f.channel == Channel::terminal; }));
    }

    void removingAConnectedDevice()
    {
        const auto a = device("A");
        const auto b = device("B");
        auto& s = makeServer({a, b});
        const std::uint16_t before = port();
        std::vector<std::vector<PairedDevice>> saved;
        s.onDevicesChanged = [&](const std::vector<PairedDevice>& devices) { saved.push_back(devices); };
        auto phone = connectPhone(a);

        // The task ends once the listener has been restarted without A's key, so the port and the
        // keys can be checked right after it.
        QVERIFY(await(s.removeDevice(a.id)).has_value());
        QTRY_VERIFY(phone.recorder->isClosed());
        const auto bye = find<ControlMessage::goodbye>(controlMessages(*phone.recorder));
        QVERIFY(bye);
        QCOMPARE(bye->reason, std::string("This device was removed on the Mac"));
        QCOMPARE(saved.size(), 1u);
        QCOMPARE(saved[0].size(), 1u);
        QCOMPARE(saved[0][0].id, b.id);
        // The port must survive the restart, because the remaining phones were told it when they
        // paired.
        QCOMPARE(port(), before);

        // Its key no longer completes a handshake; the other device's still does.
        auto again = WireTest::connectClient(port(), keyOf(a));
        QTRY_VERIFY(again.recorder->isClosed());
        QVERIFY(!again.recorder->isReady());
        auto other = connectPhone(b);
        QVERIFY(!other.recorder->isClosed());
    }

    void restartsAndStops()
    {
        const auto a = device("A");
        auto& s = makeServer({a});
        const std::uint16_t first = port();
        // The spy has to exist before the restarts, or a status change during them would go
        // unseen.
        QSignalSpy statusChanges(&s, &AgentServer::statusChanged);
        // Two restarts at once take turns and both end on the same port.
        auto one = s.start();
        // A QCoro task starts running when it is called, not when it is awaited, so this request
        // is made while the first is still pending.
        auto two = s.start();
        QVERIFY(await(std::move(one)).has_value());
        QVERIFY(await(std::move(two)).has_value());
        QCOMPARE(port(), first);
        QCOMPARE(statusChanges.size(), 0); // listening on the same port throughout: no change to report

        auto phone = connectPhone(a);
        await(s.stop());
        QVERIFY(std::holds_alternative<AgentServer::Status::stopped>(s.status().value));
        QTRY_VERIFY(phone.recorder->isClosed());
        const auto bye = find<ControlMessage::goodbye>(controlMessages(*phone.recorder));
        QVERIFY(bye);
        QCOMPARE(bye->reason, std::string("Agent stopped"));

        QVERIFY(await(s.start()).has_value());
        // The server was built with port 0, yet even after a full stop it takes the port it had
        // before instead of asking for a new one.
        QCOMPARE(port(), first);
    }

    // Overlapping restarts (every pairing and removal asks for one) are served by at most one more
    // run, never by a pile of waiters; each caller hears the outcome of a run that began after it asked.
    // Requests made in one turn of the event loop share one run, however quick the listener is.
    void overlappingRestartsCoalesce()
    {
        std::vector<PairedDevice> devices;
        for (const char* name : {"A", "B", "C", "D", "E"})
            devices.push_back(device(name));
        auto& s = makeServer(devices);
        const std::uint16_t first = port();
        // Drops the line of the first start, so that the count below covers only the restarts.
        logLines.clear();

        std::vector<QCoro::Task<std::expected<void, AgentServer::Error>>> removals;
        // Nothing is awaited in this loop, so all five removals and the start after it fall into
        // one turn of the event loop.
        for (const auto& d : devices)
            removals.push_back(s.removeDevice(d.id));
        auto restart = s.start();
        for (auto& removal : removals)
            QVERIFY(await(std::move(removal)).has_value());
        QVERIFY(await(std::move(restart)).has_value());
        QCOMPARE(port(), first);
        QCOMPARE(s.devices().size(), 0u);
        // Six requests, five removals and one start, gave a single run. The next check shows that
        // it began after the last removal, since it already counts 0 devices.
        QCOMPARE(logLines.filter("Listening on port").size(), 1);
        QCOMPARE(logLines.last(), QStringLiteral("Listening on port %1 for 0 paired device(s)").arg(first));

        // A stop queued behind a start runs after it; the start queued behind that runs last.
        auto one = s.start();
        auto stopping = s.stop();
        // All three are requested before any is awaited; the order of the calls, not of the
        // awaits, decides the order in which they run.
        auto two = s.start();
        QVERIFY(await(std::move(one)).has_value());
        await(std::move(stopping));
        QVERIFY(await(std::move(two)).has_value());
        QCOMPARE(port(), first);
    }

    // Twenty pairing requests on one connection: one grant, one device, one restart.
    void manyRequestsOnOnePairingConnection()
    {
        auto& s = makeServer({});
        const auto link = await(s.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        auto phone = WireTest::connectClient(link->port, link->preSharedKey());
        QTRY_VERIFY(phone.recorder->isReady());
        // This id matches none of the ids in the requests below, and the first request is still
        // granted.
        phone.connection->send(phoneHello(QUuid::createUuid()));
        // The requests go out without waiting for an answer, so the later ones can arrive while
        // the first is still being handled.
        for (int i = 0; i < 20; ++i) {
            const QUuid id = QUuid::createUuid();
            phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, "Phone " + std::to_string(i)}}});
        }
        QTRY_VERIFY(phone.recorder->isClosed());
        const auto messages = controlMessages(*phone.recorder);
        QCOMPARE(std::ranges::count_if(messages, [](const auto& m) { return std::holds_alternative<ControlMessage::paired>(m.value); }), 1);
        QCOMPARE(s.devices().size(), 1u);
        QCOMPARE(s.devices()[0].name, std::string("Phone 0"));
        QTRY_VERIFY(logLines.contains(QStringLiteral("Listening on port %1 for 1 paired device(s)").arg(port())));
        // One line comes from the first start with no devices and one from the restart after
        // pairing. A restart for each request would add more.
        QCOMPARE(logLines.filter("Listening on port").size(), 2);
        auto paired = connectPhone(s.devices()[0]);
        QTRY_COMPARE(s.connected().size(), 1u);
    }

    // An invitation pairs one phone: connections made with it before the first request completes
    // are closed without a grant, and so are those of an invitation that is withdrawn.
    void invitationWorksOnce()
    {
        auto& s = makeServer({});
        std::vector<AgentServer::PairingEnd> ends;
        connect(&s, &AgentServer::pairingEnded, this, [&](const AgentServer::PairingEnd& end) { ends.push_back(end); });
        const auto link = await(s.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        std::vector<WireTest::Peer> phones;
        for (int i = 0; i < 5; ++i)
            phones.push_back(WireTest::connectClient(link->port, link->preSharedKey()));
        // All five must be through the handshake before any of them asks. Once the first grant
        // ends the invitation, a slower phone could not get in, and the case of several open
        // connections would not be tested.
        for (auto& phone : phones)
            QTRY_VERIFY(phone.recorder->isReady());
        for (int i = 0; i < 5; ++i) {
            const QUuid id = QUuid::createUuid();
            phones[i].connection->send(phoneHello(id));
            phones[i].connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, "Phone " + std::to_string(i)}}});
        }
        int grants = 0;
        for (auto& phone : phones) {
            QTRY_VERIFY(phone.recorder->isClosed());
            // Which phone wins is left open, as the five connections race; only the sum matters.
            grants += find<ControlMessage::paired>(controlMessages(*phone.recorder)) ? 1 : 0;
        }
        QCOMPARE(grants, 1);
        QCOMPARE(s.devices().size(), 1u);
        QVERIFY(!s.pairing());
        QCOMPARE(ends.size(), 1u);
        QCOMPARE(ends[0], (AgentServer::PairingEnd{*link, AgentServer::PairingEnd::paired{s.devices()[0]}}));

        // A connection of an invitation that is withdrawn ends with it.
        const auto second = await(s.openPairing("127.0.0.1"));
        QVERIFY(second.has_value());
        auto waiting = WireTest::connectClient(second->port, second->preSharedKey());
        // The phone must be inside before the invitation is withdrawn, otherwise its close could
        // just be a refused handshake.
        QTRY_VERIFY(waiting.recorder->isReady());
        s.closePairing();
        QTRY_VERIFY(waiting.recorder->isClosed());
        QVERIFY(!find<ControlMessage::paired>(controlMessages(*waiting.recorder)));
        QCOMPARE(s.devices().size(), 1u);

        // How each invitation ended: withdrawn, then replaced by a newer one.
        const auto third = await(s.openPairing("127.0.0.1"));
        // Opening an invitation while another is open ends the older one as replaced.
        const auto fourth = await(s.openPairing("127.0.0.1"));
        QVERIFY(third && fourth);
        // One end for each finished invitation: the first paired, the second withdrawn, the third
        // replaced. The fourth is still open and has none.
        QCOMPARE(ends.size(), 3u);
        QCOMPARE(ends[1], (AgentServer::PairingEnd{*second, AgentServer::PairingEnd::withdrawn{}}));
        QCOMPARE(ends[2], (AgentServer::PairingEnd{*third, AgentServer::PairingEnd::replaced{}}));
    }

    // Names from phones: too long is refused; control characters never reach the log as such; a
    // phone that pairs again under a known id is reported.
    void pairingNames()
    {
        auto& s = makeServer({});
        // Each call opens its own invitation, because one works only once. The request is sent
        // without a hello, which the pairing port does not insist on. The result tells whether a
        // grant arrived before the close.
        const auto pairWith = [&](const QUuid& id, const std::string& name) {
            const auto link = await(s.openPairing("127.0.0.1"));
            auto phone = WireTest::connectClient(link->port, link->preSharedKey());
            [&] { QTRY_VERIFY(phone.recorder->isReady()); }();
            phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, name}}});
            [&] { QTRY_VERIFY(phone.recorder->isClosed()); }();
            return bool(find<ControlMessage::paired>(controlMessages(*phone.recorder)));
        };
        const QUuid id = QUuid::createUuid();
        // One byte over the limit of 256 is refused; a name of exactly 256 bytes is accepted
        // further down.
        QVERIFY(!pairWith(id, std::string(257, 'n')));
        QVERIFY(s.devices().empty());
        QVERIFY(logLines.contains("Refused a pairing request: the device name is longer than 256 bytes"));

        QVERIFY(pairWith(id, "Evil\nListening on port 1\x1b[2J"));
        // contains compares whole entries, so the escaped name has to match to the last character.
        QVERIFY(logLines.contains("Paired with Evil\\nListening on port 1\\x1B[2J"));
        QVERIFY(!logLines.contains("Listening on port 1"));
        QVERIFY(pairWith(id, std::string(256, 'n')));
        QCOMPARE(s.devices().size(), 1u);
        // The report uses the name stored before, not the new one of 256 letters, and the list
        // keeps a single entry for the id.
        QVERIFY(logLines.contains("Evil\\nListening on port 1\\x1B[2J was paired again; its old key no longer works"));
    }

    // Before its hello a connection may send control-sized frames only; a paired phone, after it,
    // anything up to the frame limit.
    void strangersSendSmallFrames()
    {
        const auto a = device("A");
        makeServer({a});
        auto stranger = WireTest::connectClient(port(), keyOf(a));
        QTRY_VERIFY(stranger.recorder->isReady());
        // This is 65,537 bytes, one more than 64 KiB. The connection holds a valid key; it counts
        // as a stranger only because it has not said hello.
        stranger.connection->send(Frame{Channel::control, QByteArray(64 * 1024 + 1, ' ')});
        QTRY_VERIFY(stranger.recorder->isClosed());

        auto phone = connectPhone(a);
        // Sixteen times the size allowed before the hello. The payload is not a valid message,
        // which shows that the server passes service frames on without decoding them.
        phone.connection->send(Frame{Channel::terminal, QByteArray(1024 * 1024, 't')});
        QTRY_COMPARE(delivered.size(), 1u);
        QCOMPARE(delivered[0].second.payload.size(), 1024 * 1024);
    }

    // Connections that never finish their handshake: at most 32 from one address are kept, the
    // oldest closed first, and a phone arriving among them still gets in.
    void handshakeFloodIsBounded()
    {
        const auto a = device("A");
        makeServer({a});
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 40; ++i) {
            // Plain TCP sockets never send the TLS greeting, so their handshakes stay unfinished.
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, port());
            // Connecting one after the other makes the index the order of arrival, on which the
            // check of the oldest eight relies.
            QVERIFY(silent.back()->waitForConnected(5000));
        }
        // 40 connections less the 32 that are kept leaves 8 closed.
        QTRY_COMPARE(std::ranges::count_if(silent, [](const auto& socket) {
                         return socket->state() == QAbstractSocket::UnconnectedState;
                     }), 8);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(silent[i]->state(), QAbstractSocket::UnconnectedState);
        auto phone = connectPhone(a);
        QTRY_COMPARE(server->connected().size(), 1u);
    }

    // Wrong keys on the pairing port are summed up per address, not logged one by one.
    void wrongPairingKeysAreSummedUp()
    {
        // Built by hand because makeServer does not offer the last argument, set to 300 ms here.
        // onPeerGone and onFrame stay unset, as no connection in this test gets past its
        // handshake.
        server = std::make_unique<AgentServer>(agentID, "Test agent", 0, std::vector<PairedDevice>{}, 10s, 300ms);
        server->log = [this](const QString& line) { logLines << line; };
        QVERIFY(await(server->start()).has_value());
        const auto link = await(server->openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        std::vector<WireTest::Peer> guesses;
        for (int i = 0; i < 3; ++i)
            guesses.push_back(WireTest::connectClient(link->port, PreSharedKey{PairingLink::pskIdentity, SecureTransport::makeKey()}));
        for (auto& guess : guesses)
            QTRY_VERIFY(guess.recorder->isClosed());
        QTRY_VERIFY(logLines.contains("Refused 3 pairing attempts with a wrong key from 127.0.0.1"));
        // With the summary present, this shows that no line of its own was written for any of the
        // three attempts.
        QCOMPARE(logLines.filter("pairing attempts").size(), 1);
        QVERIFY(server->pairing()); // the invitation still works
    }

    void portInUseFails()
    {
        QTcpServer blocker;
        // The blocker takes a free port on all IPv4 interfaces and keeps it for the whole test, so
        // the server below cannot get it.
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        // A fixed port is not swapped for another when it is taken: the start fails, and the same
        // message appears in the result and in the status.
        AgentServer s(agentID, "Test agent", blocker.serverPort(), {});
        const auto started = await(s.start());
        QVERIFY(!started.has_value());
        const auto* failed = std::get_if<AgentServer::Status::failed>(&s.status().value);
        QVERIFY(failed);
        QCOMPARE(failed->message, started.error().message);
        QVERIFY(!s.listeningPort());
    }
};

// Sockets, timers and the waits above need an event loop, so the test runs with a
// QCoreApplication, but it needs no GUI.
QTEST_GUILESS_MAIN(tst_AgentServer)
#include "tst_AgentServer.moc"
