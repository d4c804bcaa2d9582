// The phone client against the real agent server over loopback TLS: pairing from a link, the
// handshake, pings, service frames both ways, a stopping agent and a removal.
#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/endpoints/PhoneClient.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace KivoWire;
using namespace std::chrono_literals;
using State = PhoneClient::State;

namespace {

template <class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

} // namespace

class tst_PhoneEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void pairConnectPingAndRemove()
    {
        AgentServer server(QUuid::createUuid(), "Build Box", 0, {});
        QVERIFY(await(server.start()).has_value());
        const auto link = await(server.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());

        // Pairing from the link as a user would paste it.
        const auto parsed = PairingLink::parse(link->urlText());
        QVERIFY(parsed);
        const QUuid deviceID = QUuid::createUuid();
        PhoneClient phone(deviceID, "Pocket");
        phone.setPingInterval(20ms);
        QStringList logs;
        phone.log = [&](const QString& line) { logs << line; };
        std::optional<PhoneClient::PairingResult> paired;
        phone.pair(*parsed, 10s, [&](PhoneClient::PairingResult r) { paired = std::move(r); });
        QTRY_VERIFY(paired.has_value());
        QVERIFY2(paired->has_value(), paired->has_value() ? "" : paired->error().description().c_str());
        const PairedAgent agent = **paired;
        QCOMPARE(agent.id, server.agentID());
        QCOMPARE(agent.name, std::string("Build Box"));
        QCOMPARE(agent.host, std::string("127.0.0.1"));
        QCOMPARE(std::optional<std::uint16_t>(agent.port), server.listeningPort());
        QCOMPARE(server.devices().size(), std::size_t(1));
        QCOMPARE(server.devices()[0].id, deviceID);
        QCOMPARE(server.devices()[0].name, std::string("Pocket"));
        QCOMPARE(server.devices()[0].key, agent.key);
        QTRY_VERIFY(!server.pairing().has_value());
        QVERIFY(phone.state().is<State::idle>()); // pairing touches no state

        // Service frames both ways once identified.
        std::vector<Frame> atAgent;
        server.onFrame = [&](const std::shared_ptr<PeerLink>& link, const Frame& frame) {
            atAgent.push_back(frame);
            QCOMPARE(link->deviceID, deviceID);
            link->send(Frame{Channel::terminal, "echo:" + frame.payload});
        };
        std::vector<Frame> atPhone;
        phone.onFrame = [&](const Frame& frame) { atPhone.push_back(frame); };

        QSignalSpy pongs(&phone, &PhoneClient::pongReceived);
        phone.connect(agent);
        // The restart after pairing may still be under way: the loop simply retries.
        QTRY_VERIFY_WITH_TIMEOUT(phone.state().is<State::connected>(), 15000);
        QVERIFY(logs.contains("Connected to Build Box"));
        QTRY_COMPARE(server.connected().size(), std::size_t(1));
        QCOMPARE(server.connected()[0].id, deviceID);

        // The seventh ping is answered with pong 7.
        QTRY_VERIFY(std::ranges::any_of(pongs, [](const QList<QVariant>& args) { return args[0].value<quint64>() == 7; }));
        QVERIFY(phone.roundTrip().has_value());

        phone.send(Frame{Channel::terminal, "ls"});
        QTRY_COMPARE(atPhone.size(), std::size_t(1));
        QCOMPARE(atAgent, (std::vector<Frame>{{Channel::terminal, "ls"}}));
        QCOMPARE(atPhone[0], (Frame{Channel::terminal, "echo:ls"}));

        // A stopping agent is retried; once back, the phone reconnects by itself.
        await(server.stop());
        QTRY_VERIFY(phone.state().is<State::waiting>());
        QCOMPARE(std::get<State::waiting>(phone.state().value).lastError, std::optional<std::string>("Agent stopped"));
        QVERIFY(await(server.start()).has_value());
        QTRY_VERIFY_WITH_TIMEOUT(phone.state().is<State::connected>(), 15000);

        // Removing the device turns the phone away for good.
        QVERIFY(await(server.removeDevice(deviceID)).has_value());
        QTRY_COMPARE(phone.state(), (State{State::refused{"This device was removed on the Mac"}}));
        QCOMPARE(logs.last(), QString("Refused: This device was removed on the Mac"));
        await(server.stop());
    }

    // A link used once cannot pair a second phone, and a phone whose key the agent does not hold
    // never gets through: it keeps waiting and retrying.
    void stalePairingAndUnknownDevice()
    {
        AgentServer server(QUuid::createUuid(), "Build Box", 0, {});
        QVERIFY(await(server.start()).has_value());
        const auto link = await(server.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        PhoneClient first(QUuid::createUuid(), "First"), second(QUuid::createUuid(), "Second");
        std::optional<PhoneClient::PairingResult> one, two;
        first.pair(*link, 10s, [&](PhoneClient::PairingResult r) { one = std::move(r); });
        QTRY_VERIFY(one.has_value());
        QVERIFY(one->has_value());
        second.pair(*link, 10s, [&](PhoneClient::PairingResult r) { two = std::move(r); });
        QTRY_VERIFY(two.has_value());
        QCOMPARE(*two, PhoneClient::PairingResult(std::unexpected(PairingError{PairingError::closedEarly{}})));

        // The second phone borrows the first one's agent record with a key of its own.
        PairedAgent borrowed = **one;
        borrowed.key = SecureTransport::makeKey();
        second.setBackoff(Backoff{10, 10, 0});
        second.connect(borrowed);
        QTRY_VERIFY(second.state().is<State::waiting>());
        QCOMPARE(server.connected().size(), std::size_t(0));
        await(server.stop());
    }
};

QTEST_GUILESS_MAIN(tst_PhoneEndToEnd)
#include "tst_PhoneEndToEnd.moc"
