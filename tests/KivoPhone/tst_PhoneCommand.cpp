#include "support/PhoneTestSupport.h"
#include "support/ScriptedAgent.h"

#include "PhoneConfig.h"

#include "KivoWire/endpoints/AgentServer.h"

#include <QCoroTask>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace KivoPhone;
using namespace PhoneTest;

namespace {

// A scripted pairing listener that grants, and the main agent the grant points to, which accepts
// the device once it has paired.
struct PairingAgents {
    // Opens the pairing listener only. It travels in the link and is declared before pairing,
    // whose initialiser reads it: members are initialised in the order of their declaration.
    QByteArray secret = SecureTransport::makeKey();
    // The key the grant hands to the phone, for its later connections to main.
    QByteArray deviceKey = SecureTransport::makeKey();
    // Starts with no keys, so no device gets in until a pairing has added one.
    ScriptedAgent main{{}};
    ScriptedAgent pairing{{{"pair", secret}}};
    // Empty until a phone has asked to pair; then what it sent, for the test to compare.
    std::optional<PairRequest> request;

    // Both agents take one name and one ID, so that the link, the grant and the agent the phone
    // meets later all agree. The callback captures this, so the object has to stay where it was
    // constructed.
    PairingAgents()
    {
        main.name = pairing.name = "Studio Mac";
        pairing.agentID = main.agentID;
        pairing.onPairRequest = [this](ScriptedAgent::Link& link, const PairRequest& r) {
            request = r;
            // The key is in place before the grant leaves; a phone that connects to main at once
            // would otherwise be turned away.
            main.setKeys({{identityOf(r.deviceID), deviceKey}});
            // The grant carries main's port, not that of the listener it is sent from: this is how
            // the phone moves from one to the other.
            link.wire->send(ControlMessage{ControlMessage::paired{PairGrant{main.agentID, main.name, main.serverPort(), deviceKey}}});
            link.wire->goodbye(Goodbye::paired);
        };
    }
    // The port is the pairing listener's, while the ID and name are those of the main agent the
    // phone is going to store.
    QString link() const
    {
        return PairingLink{"127.0.0.1", pairing.serverPort(), main.agentID, main.name, secret}.urlText();
    }
};

} // namespace

// Covers usage errors and help first, then pairing, status, ping and forget against scripted
// agents, and last the program as a whole. The exit codes are compared by their PhoneCommand
// names, as scripts calling the program tell failures apart by them.
class tst_PhoneCommand : public QObject {
    Q_OBJECT

private slots:
    // Each usage error is its problem on one line and a hint at the usage of the command given.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("hint");
        const auto row = [](const char* name, QStringList arguments, const char* message, const char* command) {
            // A command is passed with its trailing space, so that an empty one leaves no double
            // space: "ping " gives "Try 'nimbrel-phone ping --help'." and "" gives "Try
            // 'nimbrel-phone --help'."
            QTest::newRow(name) << arguments << QString(message) << QStringLiteral("Try 'nimbrel-phone %1--help'.").arg(command);
        };
        row("unknown command", {"fly"}, "Unknown command fly", "");
        // The parser accepts a global option by itself; the error comes from the command, which
        // then has nothing to run.
        row("no command", {"-v"}, "No command given", "");
        row("zero count", {"ping", "-c", "0"}, "Not a positive count: 0", "ping ");
        row("bad timeout", {"status", "--timeout", "soon"}, "Not a number of seconds: soon", "status ");
        row("missing value", {"ping", "-c"}, "-c needs a value", "ping ");
        row("option of another command", {"status", "-c", "2"}, "Unknown option -c for status", "status ");
        row("pair without link", {"pair"}, "pair needs LINK", "pair ");
        row("not a link", {"pair", "https://example.com/?s=abc"}, "Not a pairing link", "pair ");
        row("extra argument", {"status", "now"}, "Unexpected argument now", "status ");
        // The message is compared as a beginning only, so the list of commands that follows
        // needn't be repeated here.
        row("group alone", {"jobs"}, "jobs needs one of: ", "jobs ");
        row("unknown second word", {"jobs", "fly"}, "Unknown command jobs fly", "jobs ");
        row("action missing", {"jobs", "run", "Orbit"}, "jobs run needs ACTION", "jobs run ");
        row("not an action", {"jobs", "run", "Orbit", "fly"}, "Not an action: fly (build, test, run or clean)", "jobs run ");
        // 999 is a number but lies above 127. The number in the next row doesn't even fit in 32
        // bits, and has to give the same error with its digits intact, not a wrapped value.
        row("key code out of range", {"input", "key", "999"}, "Not a key code: 999 (key codes go from 0 to 127)", "input key ");
        row("key code beyond any number", {"input", "key", "99999999999"}, "Not a key code: 99999999999 ", "input key ");
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QFETCH(QString, hint);
        QTemporaryDir home;
        CommandRun run(home.path() + "/cfg", arguments);
        QCOMPARE(run.code, int(PhoneCommand::usage));
        // Exactly two entries, the problem and the hint: the full usage isn't printed after an
        // error.
        QCOMPARE(run.err.size(), 2);
        QVERIFY2(run.err[0].startsWith(message), qPrintable(run.err[0]));
        QCOMPARE(run.err[1], hint);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(home.path() + "/cfg")); // nothing written
    }

    // Help on a command is that command's usage (a group's: its commands'), on standard output; the
    // program's usage for the program, and on the error output when run without arguments.
    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("command");
        QTest::newRow("--help") << QStringList{"jobs", "run", "--help"} << "jobs run";
        // Help goes before the check of the arguments: without -h, 999 would be refused as a key
        // code.
        QTest::newRow("-h among arguments") << QStringList{"input", "key", "-h", "999"} << "input key";
        QTest::newRow("help COMMAND") << QStringList{"help", "jobs", "run"} << "jobs run";
        QTest::newRow("group") << QStringList{"clipboard", "--help"} << "clipboard";
        // An empty command stands for the usage of the whole program.
        QTest::newRow("program") << QStringList{"--help"} << "";
        QTest::newRow("help") << QStringList{"help"} << "";
    }
    void help()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, command);
        QTemporaryDir home;
        CommandRun run(home.path() + "/cfg", arguments);
        QCOMPARE(run.code, int(PhoneCommand::success));
        // The usage ends in a line feed that the collected lines don't have, hence trimmed().
        QCOMPARE(run.out.join('\n'), CommandLine::usage(PhoneCommand::commandLine(), command).trimmed());
        QVERIFY(run.err.isEmpty());
        // Guards against the whole program's usage being printed for a single command: " pair "
        // occurs in the former and in none of the commands asked for here.
        QCOMPARE(run.out.join('\n').contains(" pair "), command.isEmpty());
    }
    void noArguments()
    {
        QTemporaryDir home;
        CommandRun run(home.path() + "/cfg", {});
        QCOMPARE(run.code, int(PhoneCommand::usage));
        // The usage, with all its line breaks, is expected as a single entry of err.
        QCOMPARE(run.err, QStringList{PhoneCommand::usageText()});
    }

    void version()
    {
        QTemporaryDir home;
        ProgramRun run(home.path(), {"--version"});
        QCOMPARE(run.code, 0);
        // The version number is matched by its form only, so a new release doesn't break the test,
        // while the protocol number has to be the one this test was built with.
        QVERIFY2(QRegularExpression(QStringLiteral("^nimbrel-phone \\d+\\.\\d+\\.\\d+ \\(protocol %1\\)\n$").arg(protocolVersion))
                     .match(QString::fromUtf8(run.out)).hasMatch(),
                 run.out.constData());
        QVERIFY(run.err.isEmpty());
        QVERIFY(!QFile::exists(home.path() + "/.config/nimbrel-phone")); // nothing written
    }

    void notPaired_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("status") << QStringList{"status"};
        QTest::newRow("ping") << QStringList{"ping", "-c", "1"};
    }
    void notPaired()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir home;
        CommandRun run(home.path() + "/cfg", arguments);
        // The folder doesn't exist yet, so there is no agent to connect to, and this has a code of
        // its own, apart from noAnswer.
        QCOMPARE(run.code, int(PhoneCommand::notPaired));
        QVERIFY(run.err.join('\n').startsWith("Not paired with an agent. Pair first: nimbrel-phone pair"));
    }

    // Pairing stores the agent and the phone's identity, shows neither key nor secret; the link can
    // come from standard input.
    void pairStoresTheAgent_data()
    {
        QTest::addColumn<bool>("fromInput");
        QTest::newRow("argument") << false;
        QTest::newRow("standard input") << true;
    }
    void pairStoresTheAgent()
    {
        QFETCH(bool, fromInput);
        PairingAgents agents;
        QTemporaryDir home;
        const QString folder = home.path() + "/nimbrel-phone";
        // With "-" the link comes from standard input, where the spaces before it and the line
        // feed after it have to be ignored. -v adds the client's progress to the output, so the
        // search for keys below covers that too.
        CommandRun run(folder, fromInput ? QStringList{"pair", "--name", "Pocket", "-v", "-"} : QStringList{"pair", "--name", "Pocket", "-v", agents.link()},
                       fromInput ? "  " + agents.link() + "\n" : QString());
        QCOMPARE(run.code, 0);
        // The port shown is the one from the grant, not the one in the link.
        QCOMPARE(run.out, QStringList{QStringLiteral("Paired with Studio Mac at 127.0.0.1:%1").arg(agents.main.serverPort())});

        // Opened afresh on the same folder, so the values below are those that were stored.
        PhoneConfig config(folder);
        const auto identity = config.identity().value();
        QVERIFY(identity);
        QCOMPARE(identity->deviceName, std::string("Pocket"));
        QVERIFY(agents.request);
        // The ID the phone introduced itself with has to be the one it stored: main ties the new
        // key to that ID.
        QCOMPARE(*agents.request, (PairRequest{identity->deviceID, "Pocket"}));
        QCOMPARE(config.agent().value(), std::optional(PairedAgent{agents.main.agentID, "Studio Mac", "127.0.0.1", agents.main.serverPort(), agents.deviceKey}));

        // Each secret is looked for in three spellings: Base64, its URL form without padding, and
        // hex. The raw bytes alone would miss a key printed as text.
        for (const QByteArray& secret : {agents.deviceKey, agents.secret})
            for (const QByteArray& form : {secret.toBase64(), secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals), secret.toHex()})
                QVERIFY(!run.all().contains(QString::fromLatin1(form)));
        QVERIFY(!run.all().contains("s="));
    }

    void pairFailures_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("timeout");
        QTest::newRow("refused") << "goodbye" << int(PhoneCommand::refused) << "Refused: Nimbrel versions don't match. Update the app and the agent." << "10";
        // The scripts that answer get ten seconds, which they don't use up; only the silent one
        // has to run into its timeout, so it gets 0.3.
        QTest::newRow("silent") << "silent" << int(PhoneCommand::noAnswer) << "The agent didn't answer. Check that Tailscale is on and a pairing is open (Pair a Device in its tray menu, or nimbrel-agent pair)." << "0.3";
        QTest::newRow("closed") << "close" << int(PhoneCommand::noAnswer) << "The agent closed the connection. Open a new pairing (Pair a Device in its tray menu, or nimbrel-agent pair) and try again." << "10";
    }
    void pairFailures()
    {
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, timeout);
        PairingAgents agents;
        // Replaces the callback that grants. For "silent" no branch applies and the request stays
        // unanswered with the connection open, unlike "close"; both end in noAnswer, but with
        // different messages.
        agents.pairing.onPairRequest = [&](ScriptedAgent::Link& link, const PairRequest&) {
            if (script == "goodbye")
                link.wire->goodbye(Goodbye::versionMismatch);
            else if (script == "close")
                link.wire->close();
        };
        QTemporaryDir home;
        CommandRun run(home.path() + "/cfg", {"pair", "--timeout", timeout, agents.link()});
        QCOMPARE(run.code, code);
        QCOMPARE(run.err, QStringList{message});
        // A failed pairing must leave no agent behind, or later commands would try to connect to
        // one that never granted a key.
        QCOMPARE(PhoneConfig(home.path() + "/cfg").agent().value(), std::nullopt);
    }

    void status()
    {
        ScriptedAgent agent({});
        Paired paired(agent);
        CommandRun run(paired.folder, {"status"});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out.size(), 3);
        QCOMPARE(run.out[0], QString("Agent: Test Agent"));
        QCOMPARE(run.out[1], QStringLiteral("Address: 127.0.0.1:%1").arg(agent.serverPort()));
        // The time varies from run to run, so only its form is checked: milliseconds with three
        // decimals.
        QVERIFY2(QRegularExpression("^Round trip: \\d+\\.\\d{3} ms$").match(run.out[2]).hasMatch(), qPrintable(run.out[2]));
        QCOMPARE(agent.last().count(0), 1);
        // The agent learns of the disconnect through its event loop, maybe after the command has
        // returned, so this is retried rather than checked once.
        QTRY_VERIFY(agent.last().closed);
    }

    // Refusals, silence and an absent agent each end the command with their own code.
    void statusFailures_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("timeout");
        // Both this script and the next end in a goodbye, but with different codes: being removed
        // is a refusal, whereas "not paired" counts as a failed connection.
        QTest::newRow("removed") << "removed" << int(PhoneCommand::refused) << "Refused: This device was removed on the Mac" << "10";
        QTest::newRow("not paired") << "notPaired" << int(PhoneCommand::noAnswer)
                                    << "Connection to Test Agent at 127.0.0.1:PORT failed: This device isn't paired with this Mac" << "10";
        // Either the attempt or the whole command runs out of time first; both say so.
        QTest::newRow("no hello") << "silent" << int(PhoneCommand::noAnswer) << "127.0.0.1:PORT( failed: no answer|$)" << "0.3";
        QTest::newRow("no pong") << "noPong" << int(PhoneCommand::noAnswer) << "127.0.0.1:PORT( failed: no answer|$)" << "0.3";
        // The text after "failed: " is left open, as it depends on how the system words the error.
        QTest::newRow("gone") << "gone" << int(PhoneCommand::noAnswer) << "Connection to Test Agent at 127.0.0.1:PORT failed: " << "10";
    }
    void statusFailures()
    {
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, timeout);
        ScriptedAgent agent({});
        // The goodbyes come after the agent's hello, so they reach a phone that is already
        // connected. With "silent" the hello itself never comes.
        agent.onHello = [&](ScriptedAgent::Link& link, const Hello&) {
            if (script == "silent")
                return;
            agent.sayHello(link);
            if (script == "removed")
                link.wire->goodbye(Goodbye::removed);
            else if (script == "notPaired")
                link.wire->goodbye(Goodbye::notPaired);
        };
        // Set for every script, but it matters only to "noPong", the one that gets past the hello
        // and stays open.
        agent.onPing = [](ScriptedAgent::Link&, std::uint64_t) {};
        Paired paired(agent);
        // Read while the agent still listens: "gone" closes it next, and the error has to name the
        // port it had.
        const QString port = QString::number(agent.serverPort());
        if (script == "gone")
            agent.close();
        CommandRun run(paired.folder, {"status", "--timeout", timeout});
        QCOMPARE(run.code, code);
        // The messages are patterns, in which PORT gives way to the real port first. They may
        // match anywhere in the error output, so other lines around them do no harm.
        QVERIFY2(run.err.join('\n').contains(QRegularExpression(QString(message).replace("PORT", port))), qPrintable(run.err.join('\n')));
        QVERIFY(run.out.isEmpty());
    }

    void ping()
    {
        ScriptedAgent agent({});
        Paired paired(agent);
        CommandRun run(paired.folder, {"ping", "-c", "3", "-i", "0.02"});
        QCOMPARE(run.code, 0);
        // One heading, three pongs and the summary. The pongs count from 1 and the heading is
        // entry 0, so pong i is found at out[i] and the summary at out[4].
        QCOMPARE(run.out.size(), 5);
        QCOMPARE(run.out[0], QStringLiteral("PING Test Agent (127.0.0.1:%1)").arg(agent.serverPort()));
        for (int i = 1; i <= 3; ++i)
            QVERIFY2(QRegularExpression(QStringLiteral("^pong %1 from Test Agent: time=\\d+\\.\\d{3} ms$").arg(i)).match(run.out[i]).hasMatch(),
                     qPrintable(run.out[i]));
        QVERIFY(QRegularExpression("^3 pongs, round trip min/avg/max = [\\d.]+/[\\d.]+/[\\d.]+ ms$").match(run.out[4]).hasMatch());
        QCOMPARE(agent.last().count(4), 3);
    }

    // An agent that stops answering mid-way: the command ends with "no answer" instead of hanging.
    void pingLostAgent()
    {
        ScriptedAgent agent({});
        // Only the first ping is answered. The second gets silence on an open connection, so
        // nothing but the timeout can end the command.
        agent.onPing = [](ScriptedAgent::Link& link, std::uint64_t id) {
            if (id == 1)
                link.wire->send(ControlMessage{ControlMessage::pong{id}});
        };
        Paired paired(agent);
        CommandRun run(paired.folder, {"ping", "-c", "3", "-i", "0.02", "--timeout", "1"});
        QCOMPARE(run.code, int(PhoneCommand::noAnswer));
        // The heading and the one pong that came; no summary follows when the command fails.
        QCOMPARE(run.out.size(), 2);
        QVERIFY(run.out[1].startsWith("pong 1 "));
        QVERIFY(!run.err.isEmpty());
    }

    void forget()
    {
        ScriptedAgent agent({});
        Paired paired(agent);
        CommandRun run(paired.folder, {"forget"});
        QCOMPARE(run.code, 0);
        // A second run on the same folder shows that the agent is gone from what is stored, not
        // just from the first run's memory.
        QCOMPARE(CommandRun(paired.folder, {"status"}).code, int(PhoneCommand::notPaired));
    }

    // The program itself, in a temporary home: pair, status, ping, with its files under ~/.config.
    void programInTemporaryHome()
    {
        PairingAgents agents;
        QTemporaryDir home;
        // The three runs share nothing but the home folder, so status and ping can find the agent
        // only through the files that pair left there.
        ProgramRun pair(home.path(), {"pair", agents.link()});
        QVERIFY2(pair.code == 0, pair.err.constData());
        QCOMPARE(pair.out, QStringLiteral("Paired with Studio Mac at 127.0.0.1:%1\n").arg(agents.main.serverPort()).toUtf8());
        QVERIFY(QFile::exists(home.path() + "/.config/nimbrel-phone/agent.json"));
        QVERIFY(QFile::exists(home.path() + "/.config/nimbrel-phone/identity.json"));

        ProgramRun status(home.path(), {"status"});
        QVERIFY2(status.code == 0, status.err.constData());
        QVERIFY2(status.out.startsWith("Agent: Studio Mac\n"), status.out.constData());
        QVERIFY(status.out.contains("Round trip: "));

        ProgramRun ping(home.path(), {"ping", "-c", "2", "-i", "0.05"});
        QVERIFY2(ping.code == 0, ping.err.constData());
        QVERIFY(ping.out.contains("pong 2 from Studio Mac"));

        // A second, empty home shows that the pairing belongs to the home folder and not to the
        // machine or the user.
        QTemporaryDir elsewhere;
        ProgramRun unpaired(elsewhere.path(), {"status"});
        QCOMPARE(unpaired.code, int(PhoneCommand::notPaired));
        QVERIFY(unpaired.err.startsWith("Not paired"));
    }

    // The program against the real agent server in this process.
    void programAgainstAgentServer()
    {
        // Port 0 lets the system choose a free one, so the expected texts ask listeningPort() for
        // it.
        AgentServer server(QUuid::createUuid(), "Build Box", 0, {});
        // waitFor() runs an event loop until the coroutine has finished, which lets the test call
        // the server's asynchronous methods in sequence.
        QVERIFY(QCoro::waitFor(server.start()).has_value());
        const auto link = QCoro::waitFor(server.openPairing("127.0.0.1"));
        QVERIFY(link.has_value());
        QTemporaryDir home;

        ProgramRun pair(home.path(), {"pair", link->urlText()});
        QVERIFY2(pair.code == 0, pair.err.constData());
        QCOMPARE(pair.out, QStringLiteral("Paired with Build Box at 127.0.0.1:%1\n").arg(*server.listeningPort()).toUtf8());
        QCOMPARE(server.devices().size(), std::size_t(1));
        // No --name was given to pair, so the phone has to introduce itself by its default name.
        QCOMPARE(server.devices()[0].name, PhoneConfig::defaultDeviceName());
        QVERIFY(!pair.out.contains(server.devices()[0].key.toBase64()));

        // The main listener is rebuilt with the new key after the pairing: wait until it lets the
        // stored identity in before running the one-shot commands.
        {
            PhoneConfig config(home.path() + "/.config/nimbrel-phone");
            const auto identity = config.identity().value();
            const auto agent = config.agent().value();
            QVERIFY(identity && agent);
            // The probe uses the stored ID and key, so to the server it is the same phone. It goes
            // away at the end of this block, before the commands below make their own connections.
            PhoneClient probe(identity->deviceID, identity->deviceName);
            // Attempts made during the rebuild may fail; short pauses between them keep the wait
            // brief.
            probe.setBackoff(Backoff{0.02, 0.1, 0});
            probe.connect(*agent);
            // Runs the event loop while it waits, which both the probe and the server need, as
            // they live in this process.
            QTRY_VERIFY(probe.state().is<PhoneClient::State::connected>());
        }
        ProgramRun status(home.path(), {"status"});
        QVERIFY2(status.code == 0, status.err.constData());
        QVERIFY2(status.out.startsWith(QStringLiteral("Agent: Build Box\nAddress: 127.0.0.1:%1\nRound trip: ").arg(*server.listeningPort()).toUtf8()),
                 status.out.constData());

        ProgramRun ping(home.path(), {"ping", "-c", "2", "-i", "0.05"});
        QVERIFY2(ping.code == 0, ping.err.constData());
        QVERIFY(ping.out.contains("pong 1 from Build Box"));
        QVERIFY(ping.out.contains("pong 2 from Build Box"));

        // The first device is the only one, as checked above, so this removes the phone that just
        // paired.
        QVERIFY(QCoro::waitFor(server.removeDevice(server.devices()[0].id)).has_value());
        // The phone still has its files and tries to connect. Its key is unknown by now, so it
        // gets no connection on which a goodbye could tell it why: the code is noAnswer, not
        // refused as for the "removed" script in statusFailures.
        ProgramRun refused(home.path(), {"status"});
        QCOMPARE(refused.code, int(PhoneCommand::noAnswer)); // the key no longer opens the door
        QCoro::waitFor(server.stop());
    }
};

// The sockets and timers need an application object with an event loop, but no display.
QTEST_GUILESS_MAIN(tst_PhoneCommand)
#include "tst_PhoneCommand.moc"
