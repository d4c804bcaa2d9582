/*
 * Runs a PhoneClient against a ScriptedAgent in the same process and checks its retry timing,
 * states, goodbyes, pings, frames and pairing. A connection test usually sets the agent's hooks
 * first, then builds a Phone, which records every state, log line and frame the client reports,
 * and then calls connect. Nothing moves on the wire until the event loop turns, so the tests wait
 * with the QTRY macros and use plain compares for what must already be true. What passed too
 * quickly to be polled is read afterwards from the Phone's recorded lists.
 */
#include "support/ScriptedAgent.h"

#include "KivoWire/endpoints/PhoneClient.h"

#include <QSignalSpy>

using namespace KivoWire;
using namespace PhoneTest;
using namespace std::chrono_literals;
using State = PhoneClient::State;

namespace {

constexpr int goodbyeCase = 3;
constexpr int pingCase = 4;

// A client with short timings and everything it reports.
struct Phone {
    // The default policy waits 50 ms first and has no jitter, so successive waits are exactly 50,
    // 100 and 200 ms and can be compared with fixed numbers.
    explicit Phone(const Device& device, Backoff backoff = Backoff{0.05, 1.0, 0.0})
        : client(device.id, "Test Phone")
    {
        client.setConnectTimeout(300ms);
        // Far below the pong timeout: about ten pings fit into the 400 ms of silence that end a
        // connection, so one slow answer does not drop it.
        client.setPingInterval(40ms);
        client.setPongTimeout(400ms);
        client.setBackoff(backoff);
        // The hooks capture this, so a Phone has to stay at the address where it was built.
        client.log = [this](const QString& line) { logs << line; };
        client.onFrame = [this](const Frame& frame) { frames.push_back(frame); };
        client.onConnected = [this] { ++connectedCalls; };
        QObject::connect(&client, &PhoneClient::stateChanged, [this] {
            // Copied at each signal, so a state that lasts only a moment is still counted even
            // when a QTRY poll misses it.
            states.push_back(client.state());
            // Measured as the wait begins, because the time left shrinks from then on. The cast
            // cuts to whole milliseconds, so a 50 ms wait usually reads as 49 or a little less.
            if (const auto* w = std::get_if<State::waiting>(&client.state().value))
                delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w->retryAt - std::chrono::system_clock::now()));
        });
    }

    // Only the type of the argument counts, its contents are ignored: is(State::refused{}) is true
    // whatever the reason. Compare whole states with == when the reason matters.
    bool is(auto stateCase) const { return client.state().is<decltype(stateCase)>(); }
    // Null unless the client is waiting. The pointer leads into the client's own state, so use it
    // before the event loop turns again.
    const State::waiting* waiting() const { return std::get_if<State::waiting>(&client.state().value); }
    // Counts how often a state was entered since the Phone was built, again by type alone. Zero
    // proves that a state was skipped, which polling could not.
    int count(auto stateCase) const
    {
        return int(std::ranges::count_if(states, [](const State& s) { return s.is<decltype(stateCase)>(); }));
    }

    PhoneClient client;
    QStringList logs;
    std::vector<Frame> frames;
    std::vector<State> states;
    std::vector<std::chrono::milliseconds> delays; // retryAt - now, seen as each waiting state begins
    int connectedCalls = 0;
};

// A message of the test's own, to see send (message, channel) code it.
struct Probe {
    std::int64_t n = 0;
    KIVO_FIELDS(Probe, n)
};

QString description(const PairingError& error) { return QString::fromStdString(error.description()); }

} // namespace

// Qt Test runs each private slot as a test; a slot named with _data fills the table whose rows
// QFETCH reads in its partner. The tests share no state, since agents, devices and phones are
// locals of the test that uses them.
class tst_PhoneClient : public QObject {
    Q_OBJECT

private slots:
    // The default policy starts at 500 ms, doubles per attempt, stops at 10 s and then adds up to
    // 20 percent. Attempt 3 with random 1.0 gives 500 * 8 = 4000, plus 800, so 4800 ms; attempt 4
    // with 0.5 gives 8000 plus 800, so 8800 ms.
    void backoffDelay_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("random");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("first, no jitter") << 0 << 0.0 << qint64(500);
        QTest::newRow("first, full jitter") << 0 << 1.0 << qint64(600);
        QTest::newRow("second") << 1 << 0.0 << qint64(1000);
        QTest::newRow("fourth, full jitter") << 3 << 1.0 << qint64(4800);
        QTest::newRow("fifth, half jitter") << 4 << 0.5 << qint64(8800);
        // Doubling would give 500 * 32 = 16000 ms here, so this is the first attempt that meets
        // the cap.
        QTest::newRow("capped") << 5 << 0.0 << qint64(10000);
        // Jitter is added after the cap, so the longest wait is 12 s and not 10 s. Clamping last
        // would make all phones at the cap retry in step.
        QTest::newRow("capped, full jitter") << 40 << 1.0 << qint64(12000);
        // The growth must not overflow or wrap for the largest int; it ends at the cap like any
        // other late attempt.
        QTest::newRow("huge attempt") << std::numeric_limits<int>::max() << 0.0 << qint64(10000);
        // Counts as attempt 0 instead of shrinking the wait below the first delay.
        QTest::newRow("negative attempt") << -3 << 0.0 << qint64(500);
        QTest::newRow("fraction cut toward zero") << 0 << 0.33333 << qint64(533);
    }
    void backoffDelay()
    {
        QFETCH(int, attempt);
        QFETCH(double, random);
        QFETCH(qint64, expected);
        QCOMPARE(Backoff{}.delay(attempt, random).count(), expected);
    }

    // Draws many fractions, since one draw could be in range by luck. The comparison with the
    // first draw catches a generator that returns a constant.
    void backoffRandom()
    {
        bool differ = false;
        const double first = Backoff::randomFraction();
        for (int i = 0; i < 1000; ++i) {
            const double r = Backoff::randomFraction();
            QVERIFY2(r >= 0.0 && r <= 1.0, qPrintable(QString::number(r)));
            differ = differ || r != first;
            // Attempt 40 is past the cap, so whatever the draw, the delay must lie between 10 s
            // and 12 s.
            const auto d = Backoff{}.delay(40, r);
            QVERIFY(d >= 10000ms && d <= 12000ms);
        }
        QVERIFY(differ);
    }

    // Compares the exact bytes as well as the round trip. A changed field order, a lower-case or
    // braced UUID, or another coding of the key would still decode from its own output, and only
    // the byte compare would notice.
    void pairedAgentJson()
    {
        const PairedAgent agent{QUuid("{6f1c3a2e-0000-4000-8000-00000000abcd}"), "Desk", "100.64.1.2", 47811, QByteArray(32, '\x7f')};
        const auto json = encodeJSON(agent);
        QVERIFY(json);
        QCOMPARE(*json, QByteArray(R"({"id":"6F1C3A2E-0000-4000-8000-00000000ABCD","name":"Desk","host":"100.64.1.2","port":47811,"key":")")
                            + QByteArray(32, '\x7f').toBase64() + "\"}");
        QCOMPARE(decodeJSON<PairedAgent>(*json), agent);
    }

    void pairingErrorTexts()
    {
        // A refusal shows the agent's own words, with nothing added around them.
        QCOMPARE(description(PairingError{PairingError::refused{"Go away"}}), QString("Go away"));
        QCOMPARE(description(PairingError{PairingError::closedEarly{}}),
                 QString("The agent closed the connection. Open a new pairing (Pair a Device in its tray menu, or nimbrel-agent pair) and try again."));
        QCOMPARE(description(PairingError{PairingError::timedOut{}}),
                 QString("The agent didn't answer. Check that Tailscale is on and a pairing is open (Pair a Device in its tray menu, or nimbrel-agent pair)."));
        // Equality looks at the reason too, not just at which kind of error it is.
        QVERIFY(!(PairingError{PairingError::refused{"a"}} == PairingError{PairingError::refused{"b"}}));
    }

    // Three attempts that the agent closes before its hello wait 0.05, 0.1 and 0.2 s and carry no
    // error; a connection that gets through starts the count again.
    void backoffGrowsAndResetsAfterConnecting()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        // Links 0, 1 and 2 are closed without a hello. Link 3 gets one, which resets the count,
        // and is then told goodbye, so the fourth wait is 50 ms where an unbroken run would give
        // 400 ms.
        agent.onHello = [&](ScriptedAgent::Link& link, const Hello&) {
            if (link.index < 3)
                return link.wire->close();
            agent.sayHello(link);
            link.wire->goodbye(Goodbye::agentStopped);
        };
        Phone phone(device);
        // Longer than the 300 ms of the fixture, so that the agent's close ends these attempts
        // even on a slow machine, and not the timeout.
        phone.client.setConnectTimeout(10s);
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY_WITH_TIMEOUT(phone.delays.size() >= 4, 10000);
        // Ends the retries before the checks: a fifth link would also get a hello and raise
        // connectedCalls above 1.
        phone.client.disconnect();

        const std::vector<std::chrono::milliseconds> expected{50ms, 100ms, 200ms, 50ms};
        // A wait can only read at or below its nominal length, so the upper bound is exact and the
        // slack of 30 ms is all below it. The ranges for 50, 100 and 200 ms do not overlap, so a
        // missed doubling cannot pass.
        for (std::size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(phone.delays[i] <= expected[i] && phone.delays[i] > expected[i] - 30ms,
                     qPrintable(QStringLiteral("wait %1: %2 ms").arg(i).arg(phone.delays[i].count())));
        // An orderly close leaves no error; the stopping agent's reason is the last error.
        std::vector<std::optional<std::string>> errors;
        // One entry per waiting state, in the same order as delays, so errors[3] belongs to the
        // fourth wait.
        for (const auto& s : phone.states)
            if (const auto* w = std::get_if<State::waiting>(&s.value))
                errors.push_back(w->lastError);
        QCOMPARE(errors[0], std::nullopt);
        QCOMPARE(errors[2], std::nullopt);
        QCOMPARE(errors[3], std::optional<std::string>(Goodbye::agentStopped));
        QCOMPARE(phone.connectedCalls, 1);
        QVERIFY(phone.logs.contains("Connected to Test Agent"));
        QVERIFY(agent.links[0]->closed);
        QCOMPARE(agent.links[0]->count(0), 1); // the phone said hello
    }

    // A stopping agent is retried soon with the default policy: 0.5 to 0.6 s.
    void agentStoppedIsRetried()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        // An explicit default Backoff replaces the fixture's short one, as this test is about the
        // real timing.
        Phone phone(device, Backoff{});
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY(phone.is(State::connected{}));
        agent.last().wire->goodbye(Goodbye::agentStopped);
        QTRY_VERIFY(phone.is(State::waiting{}));
        QCOMPARE(phone.waiting()->lastError, std::optional<std::string>("Agent stopped"));
        // 500 ms plus up to 20 percent jitter gives 500 to 600 ms; the lower bound leaves 30 ms
        // for the time that passes before the measurement.
        const auto delay = phone.delays.back();
        QVERIFY2(delay > 470ms && delay <= 600ms, qPrintable(QString::number(delay.count())));
        QTRY_VERIFY_WITH_TIMEOUT(phone.is(State::connected{}), 5000);
        QCOMPARE(agent.links.size(), std::size_t(2));
        QCOMPARE(phone.connectedCalls, 2);
    }

    // Goodbyes that end all attempts, and one that is only retried.
    void goodbyes_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("afterHello");
        QTest::addColumn<bool>("refused");
        QTest::newRow("removed") << QString(Goodbye::removed) << true << true;
        QTest::newRow("removed, own words") << QString("Phone removed by admin") << true << true;
        // Differs from the row above in outcome, not only in text: the wording is case-sensitive,
        // and this one counts as an ordinary reason to retry.
        QTest::newRow("Removed is not removed") << QString("Removed") << true << false;
        QTest::newRow("version, before hello") << QString(Goodbye::versionMismatch) << false << true;
        QTest::newRow("not paired, after hello") << QString(Goodbye::notPaired) << true << false;
    }
    void goodbyes()
    {
        QFETCH(QString, reason);
        QFETCH(bool, afterHello);
        QFETCH(bool, refused);
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        agent.onHello = [&](ScriptedAgent::Link& link, const Hello&) {
            if (afterHello)
                agent.sayHello(link);
            link.wire->goodbye(reason.toStdString());
        };
        Phone phone(device);
        phone.client.connect(device.agentAt(agent));
        if (refused) {
            QTRY_VERIFY(phone.is(State::refused{}));
            // The state keeps the reason word for word, also when it is not one of the Goodbye
            // constants.
            QCOMPARE(phone.client.state(), State{State::refused{reason.toStdString()}});
            QCOMPARE(phone.logs.last(), "Refused: " + reason);
            // A refusal goes straight to refused. Even one waiting state would mean that a retry
            // had been scheduled.
            QCOMPARE(phone.count(State::waiting{}), 0);
            QCOMPARE(phone.count(State::connected{}), afterHello ? 1 : 0);
            // resume tries again at once.
            phone.client.resume();
            // Checked without turning the event loop: resume changes the state before it returns.
            QVERIFY(phone.is(State::connecting{}));
            QTRY_COMPARE(agent.links.size(), std::size_t(2));
        } else {
            QTRY_VERIFY(phone.is(State::waiting{}));
            // The event loop does not turn between the wait above and this line, so the client is
            // still waiting and the pointer is not null.
            QCOMPARE(phone.waiting()->lastError, std::optional<std::string>(reason.toStdString()));
            QTRY_COMPARE(agent.links.size(), std::size_t(2));
        }
        phone.client.disconnect();
        QVERIFY(phone.is(State::idle{}));
    }

    // An agent that accepts TLS but never says hello: closed after connectTimeout, no error.
    void connectTimeout()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        // Replaces the agent's usual answer with silence, so only the fixture's 300 ms timeout can
        // end the attempt.
        agent.onHello = [](ScriptedAgent::Link&, const Hello&) {};
        // A wait of 10 s keeps the phone in waiting while the checks run; the usual 50 ms could
        // start another attempt in between.
        Phone phone(device, Backoff{10, 10, 0});
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY(phone.is(State::waiting{}));
        QCOMPARE(phone.waiting()->lastError, std::nullopt);
        // The link got as far as ready, so the timeout covers the wait for the hello and not just
        // the making of the connection.
        QVERIFY(agent.links[0]->ready);
        QTRY_VERIFY(agent.links[0]->closed);
        QCOMPARE(phone.connectedCalls, 0);
    }

    // An agent that cannot be reached: the connection error is the last error.
    void unreachableAgent()
    {
        const Device device;
        quint16 port = 0;
        {
            // Lets the system choose a free port and gives it up at the end of the block, which
            // leaves a port number with nobody listening.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            port = closed.serverPort();
        }
        Phone phone(device, Backoff{10, 10, 0});
        phone.client.connect(PairedAgent{QUuid::createUuid(), "Gone", "127.0.0.1", port, device.key});
        QTRY_VERIFY(phone.is(State::waiting{}));
        QVERIFY(phone.waiting()->lastError.has_value());
        QVERIFY(!phone.waiting()->lastError->empty());
        // retryAt is a point on the system clock. Without jitter it lies 10 s ahead, and the
        // second of tolerance covers the time since the wait began.
        QVERIFY(std::chrono::abs(phone.waiting()->retryAt - std::chrono::system_clock::now() - 10s) < 1s);
    }

    // A phone whose key the agent does not have never gets through and keeps retrying.
    void wrongKeyRetries()
    {
        // The agent knows only the first device's key. Unlike an orderly close or a connect
        // timeout, this failure leaves an error in the waiting state.
        const Device device, stranger;
        ScriptedAgent agent({device.preSharedKey()});
        Phone phone(stranger, Backoff{10, 10, 0});
        phone.client.connect(stranger.agentAt(agent));
        QTRY_VERIFY(phone.is(State::waiting{}));
        QVERIFY(phone.waiting()->lastError.has_value());
        QCOMPARE(phone.connectedCalls, 0);
    }

    // Pings flow and measure the round trip; the agent falling silent is noticed and the phone reconnects.
    void pingsAndPongTimeout()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        Phone phone(device);
        QSignalSpy roundTrips(&phone.client, &PhoneClient::roundTripChanged);
        QSignalSpy pongs(&phone.client, &PhoneClient::pongReceived);
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY(phone.client.roundTrip().has_value());
        QTRY_VERIFY(pongs.size() >= 2);
        // Ping ids start at 1 and rise by one, and pongReceived reports them in that order.
        QCOMPARE(pongs[0][0].value<quint64>(), quint64(1));
        QCOMPARE(pongs[1][0].value<quint64>(), quint64(2));
        QVERIFY(*phone.client.roundTrip() > 0ns && *phone.client.roundTrip() < 5s);

        // Swapped in while the link is up: the agent stays connected but stops answering, so
        // nothing except the pong timeout can reveal it.
        agent.onPing = [](ScriptedAgent::Link&, std::uint64_t) {};
        QTRY_VERIFY(phone.logs.contains("No answer for 0.4 seconds; reconnecting"));
        QTRY_VERIFY(phone.is(State::waiting{}));
        // A measurement belongs to its connection and is cleared when that is lost.
        QCOMPARE(phone.client.roundTrip(), std::nullopt);
        QTRY_VERIFY(agent.links[0]->closed);
        QTRY_COMPARE(agent.links.size(), std::size_t(2));
        // The second link gets its hello as usual, although its pings go unanswered too.
        QTRY_VERIFY(phone.is(State::connected{}));
    }

    // A ping on demand, between the regular ones: its pong comes after the agent has read what was
    // sent before it. None without a connection.
    void pingOnDemand()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        Phone phone(device);
        // Keeps the regular pings out of this short test, so the single pong must belong to the
        // ping asked for.
        phone.client.setPingInterval(10s);
        QCOMPARE(phone.client.ping(), std::nullopt);
        QSignalSpy pongs(&phone.client, &PhoneClient::pongReceived);
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY(phone.is(State::connected{}));
        phone.client.send(Frame{Channel::terminal, "before"});
        const auto id = phone.client.ping();
        QVERIFY(id);
        QTRY_COMPARE(pongs.size(), 1);
        QCOMPARE(pongs[0][0].value<quint64>(), *id);
        // A plain compare is enough: the frame was sent before the ping on the same ordered
        // stream, so once the pong is here the agent has read the frame.
        QCOMPARE(agent.last().frames, (std::vector<Frame>{Frame{Channel::terminal, "before"}}));
        QVERIFY(phone.client.roundTrip().has_value());

        phone.client.disconnect();
        QCOMPARE(phone.client.ping(), std::nullopt);
    }

    // Pongs that answer no ping keep the connection alive but measure nothing.
    void unknownPongRefreshesOnlyLastHeard()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        agent.onPing = [](ScriptedAgent::Link& link, std::uint64_t id) {
            // The phone has sent no ping with such an id, so the pong cannot be matched to a
            // sending time.
            link.wire->send(ControlMessage{ControlMessage::pong{id + 1000}});
        };
        Phone phone(device);
        QSignalSpy roundTrips(&phone.client, &PhoneClient::roundTripChanged);
        phone.client.connect(device.agentAt(agent));
        // Well past the pong timeout (0.4 s at one ping per 40 ms).
        QTRY_VERIFY_WITH_TIMEOUT(agent.pings() >= 30, 10000);
        // Thirty pings 40 ms apart take about 1.2 s, three times the pong timeout. Still being on
        // the first link shows that any pong counts as a sign of life.
        QVERIFY(phone.is(State::connected{}));
        QCOMPARE(agent.links.size(), std::size_t(1));
        QCOMPARE(phone.client.roundTrip(), std::nullopt);
        QCOMPARE(roundTrips.size(), 0);
        QVERIFY(!phone.logs.join("\n").contains("No answer"));
    }

    // Frames go out only while connected, and service frames come in only after the agent's hello.
    void framesOnlyWhileConnected()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        // Sends a frame where the hello belongs, which holds the phone in connecting until the
        // test says hello by hand. That has to happen within the 300 ms connect timeout.
        agent.onHello = [](ScriptedAgent::Link& link, const Hello&) {
            link.wire->send(Frame{Channel::terminal, "early"});
        };
        Phone phone(device);
        phone.client.send(Frame{Channel::terminal, "idle"});
        phone.client.connect(device.agentAt(agent));
        QTRY_COMPARE(agent.links.size(), std::size_t(1));
        QTRY_COMPARE(agent.last().count(0), 1);
        QVERIFY(phone.is(State::connecting{}));
        phone.client.send(Frame{Channel::terminal, "connecting"});

        agent.sayHello(agent.last());
        // Follows the hello on the same stream, so the phone is connected by the time it reads
        // this.
        agent.last().wire->send(Frame{Channel::claude, "late"});
        QTRY_VERIFY(phone.is(State::connected{}));
        phone.client.send(Frame{Channel::terminal, "connected"});
        phone.client.send(Probe{7}, Channel::jobs);
        // Exactly two: the frames sent while idle and while connecting were dropped, not kept for
        // later. Queued ones would come first and shift both compares below.
        QTRY_COMPARE(agent.last().frames.size(), std::size_t(2));
        QCOMPARE(agent.last().frames[0], (Frame{Channel::terminal, "connected"}));
        QCOMPARE(agent.last().frames[1], (Frame{Channel::jobs, "{\"n\":7}"}));
        QTRY_COMPARE(phone.frames.size(), std::size_t(1));
        // The first frame recorded is the late one, so the early one was discarded and not held
        // back until the hello.
        QCOMPARE(phone.frames[0], (Frame{Channel::claude, "late"}));

        // Once the agent is gone and the phone waits, frames are dropped again.
        phone.client.setBackoff(Backoff{10, 10, 0});
        agent.last().wire->close();
        QTRY_VERIFY(phone.is(State::waiting{}));
        phone.client.send(Frame{Channel::terminal, "waiting"});
        QCOMPARE(agent.links.size(), std::size_t(1));
    }

    // resume does nothing while connected; disconnect stops everything and keeps the agent.
    void resumeAndDisconnect()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        Phone phone(device);
        phone.client.resume(); // no agent yet: nothing
        QVERIFY(phone.is(State::idle{}));
        QCOMPARE(phone.states.size(), std::size_t(0));

        phone.client.connect(device.agentAt(agent));
        // Waits for a measurement and not just for the connection, so that disconnect has a value
        // to clear.
        QTRY_VERIFY(phone.client.roundTrip().has_value());
        const auto seen = phone.states.size();
        phone.client.resume();
        QCOMPARE(phone.states.size(), seen);
        QCOMPARE(agent.links.size(), std::size_t(1));

        // Created only now and read before the event loop turns again, so the one signal it counts
        // is the clearing by disconnect.
        QSignalSpy roundTrips(&phone.client, &PhoneClient::roundTripChanged);
        phone.client.disconnect();
        QVERIFY(phone.is(State::idle{}));
        QCOMPARE(phone.client.roundTrip(), std::nullopt);
        QCOMPARE(roundTrips.size(), 1);
        // The agent outlives the connection, and that is what lets resume start again from idle.
        QCOMPARE(phone.client.agent(), device.agentAt(agent));
        QTRY_VERIFY(agent.links[0]->closed);

        // resume from idle with an agent starts again.
        phone.client.resume();
        QVERIFY(phone.is(State::connecting{}));
        QTRY_VERIFY(phone.is(State::connected{}));
        QCOMPARE(agent.links.size(), std::size_t(2));
    }

    // connect while connected replaces the connection with a new one.
    void connectRestarts()
    {
        const Device device;
        ScriptedAgent agent({device.preSharedKey()});
        Phone phone(device);
        phone.client.connect(device.agentAt(agent));
        QTRY_VERIFY(phone.is(State::connected{}));
        phone.client.connect(device.agentAt(agent));
        QVERIFY(phone.is(State::connecting{}));
        QTRY_VERIFY(agent.links[0]->closed);
        QTRY_VERIFY(phone.is(State::connected{}));
        QCOMPARE(agent.links.size(), std::size_t(2));
        // The state goes from connected straight to connecting. Replacing a connection on purpose
        // is no failure and must not cost a backoff wait.
        QCOMPARE(phone.count(State::waiting{}), 0);
    }

    // An agent inside the app: connectLocal is given a function that takes the outgoing frames,
    // and receiveLocal brings in the incoming ones. There is no handshake to wait for, so every
    // check here is a plain compare, and the phone is connected as soon as connectLocal returns.
    void inAppAgent()
    {
        const Device device;
        Phone phone(device);
        std::vector<Frame> toAgent;
        const PairedAgent local{QUuid::createUuid(), "This Mac", "127.0.0.1", 1, device.key};
        phone.client.connectLocal(local, [&](const Frame& f) { toAgent.push_back(f); });
        QVERIFY(phone.client.isLocal());
        QVERIFY(phone.is(State::connected{}));
        QCOMPARE(phone.client.agent(), local);
        QCOMPARE(phone.logs.last(), QString("Connected to This Mac (in the app)"));
        QCOMPARE(phone.connectedCalls, 1);

        phone.client.send(Frame{Channel::screen, "up"});
        phone.client.receiveLocal(Frame{Channel::screen, "down"});
        // A control frame is kept from onFrame, just as on a real connection; only the screen
        // frame reaches the recorded list.
        phone.client.receiveLocal(Frame{Channel::control, "{\"pong\":{\"id\":1}}"});
        QCOMPARE(toAgent, (std::vector<Frame>{{Channel::screen, "up"}}));
        QCOMPARE(phone.frames, (std::vector<Frame>{{Channel::screen, "down"}}));

        phone.client.resume(); // attached: nothing
        QVERIFY(phone.is(State::connected{}));

        phone.client.disconnect();
        QVERIFY(!phone.client.isLocal());
        // After disconnect both directions are cut: the function is no longer called and incoming
        // frames are ignored.
        phone.client.send(Frame{Channel::screen, "dropped"});
        phone.client.receiveLocal(Frame{Channel::screen, "ignored"});
        QCOMPARE(toAgent.size(), std::size_t(1));
        QCOMPARE(phone.frames.size(), std::size_t(1));
    }

    // Pairing over the link's secret: the grant, a goodbye, silence, an early close, a stale secret.
    void pair_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("grant") << "grant" << "";
        QTest::newRow("goodbye") << "goodbye" << "Nope";
        QTest::newRow("silent") << "silent" << PairingError{PairingError::timedOut{}}.description().c_str();
        QTest::newRow("agent closes") << "close" << PairingError{PairingError::closedEarly{}}.description().c_str();
        QTest::newRow("stale secret") << "stale" << PairingError{PairingError::closedEarly{}}.description().c_str();
        QTest::newRow("nothing listening") << "nothing" << PairingError{PairingError::closedEarly{}}.description().c_str();
    }
    void pair()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        const QByteArray secret = SecureTransport::makeKey();
        const QByteArray deviceKey = SecureTransport::makeKey();
        // For the stale script the agent holds a different random key under the same name, so the
        // phone's secret does not fit.
        ScriptedAgent agent({{"pair", script == "stale" ? SecureTransport::makeKey() : secret}});
        agent.name = "Studio Mac";
        // Takes the port while the agent still listens; closing it comes after.
        PairingLink link{"127.0.0.1", agent.serverPort(), agent.agentID, agent.name, secret};
        if (script == "nothing")
            agent.close();
        std::optional<PairRequest> request;
        agent.onPairRequest = [&](ScriptedAgent::Link& l, const PairRequest& r) {
            request = r;
            if (script == "grant") {
                // The granted port differs from the one in the link on purpose, so the result
                // shows which of the two was used.
                l.wire->send(ControlMessage{ControlMessage::paired{PairGrant{agent.agentID, agent.name, 47999, deviceKey}}});
                l.wire->goodbye(Goodbye::paired);
            } else if (script == "goodbye") {
                // Two goodbyes: the second is what the phone reports. (A connection ends once its
                // goodbye is out, so the first goes as a plain control message.)
                l.wire->send(ControlMessage{ControlMessage::goodbye{"Not now"}});
                l.wire->goodbye("Nope");
            } else if (script == "close") {
                l.wire->close();
            }
        };
        const Device device;
        PhoneClient client(device.id, "Pocket");
        std::optional<PhoneClient::PairingResult> result;
        // Only the silent script is meant to run into its timeout. The others get 10 s, and the
        // wait below allows 15 s, so an unexpected timeout is reported as a wrong error and not as
        // a missing result.
        client.pair(link, script == "silent" ? 300ms : 10s, [&](PhoneClient::PairingResult r) { result = std::move(r); });
        // The result comes through the event loop, not from within pair itself.
        QVERIFY(!result);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 15000);
        // Pairing runs beside the normal connection and leaves the client's state at idle.
        QVERIFY(client.state().is<State::idle>());

        if (script == "grant") {
            QVERIFY(result->has_value());
            // The host comes from the link, since that address was just reached, while port and
            // key come from the grant. The first star opens the optional, the second the result.
            QCOMPARE(**result, (PairedAgent{agent.agentID, "Studio Mac", "127.0.0.1", 47999, deviceKey}));
        } else {
            QVERIFY(!result->has_value());
            QCOMPARE(QString::fromStdString(result->error().description()), expected);
        }
        // With nobody listening there is no link at all, and with a stale secret there may be one,
        // but no control message gets through it. The checks below need a message, so these
        // scripts end here.
        if (script == "stale" || script == "nothing") {
            QVERIFY(agent.links.empty() || agent.links[0]->control.empty());
            return;
        }
        // The phone introduced itself and asked to pair, in that order.
        QTRY_VERIFY(agent.links[0]->control.size() >= 2);
        const auto& hello = std::get<ControlMessage::hello>(agent.links[0]->control[0].value)._0;
        QCOMPARE(hello, (Hello{protocolVersion, device.id, "Pocket", Hello::Role::phone}));
        QVERIFY(request);
        QCOMPARE(*request, (PairRequest{device.id, "Pocket"}));
        // Holds for the silent script too, where the agent leaves its end open, so the phone has
        // to close the connection itself.
        QTRY_VERIFY(agent.links[0]->closed);
    }
};

// Starts a core application without a GUI, enough for sockets and timers. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_PhoneClient)
#include "tst_PhoneClient.moc"
