// The Claude service in a real agent model: recorded hook messages through real nc into the hook
// socket, a subscribed phone on loopback TLS, tmux panes of a private tmux server, and ntfy against
// a small HTTP server in the test.
#include "MacKivoAgent/claude/ClaudeService.h"

#include "support/HttpRecorder.h"
#include "support/PrivateTmux.h"
#include "support/Printing.h"
#include "support/ServiceHarness.h"

#include <QProcess>
#include <QTcpServer>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using TmuxTest::tmux;

namespace {

// The hook script's way of delivering one message: nc to the socket, to its end (once the agent has
// read the message: messages are taken in the order delivered). The event loop runs meanwhile; a
// minute at most, for a busy machine.
bool deliver(const QString& socket, const QByteArray& line)
{
    QProcess nc;
    nc.start("/usr/bin/nc", {"-U", "-w", "1", socket});
    nc.write(line);
    nc.closeWriteChannel();
    return QTest::qWaitFor([&] { return nc.state() == QProcess::NotRunning; }, 60000) && nc.exitStatus() == QProcess::NormalExit
        && nc.exitCode() == 0;
}

QList<QByteArray> fixture()
{
    QFile file(QStringLiteral(NIMBREL_FIXTURES) + "/claude-hook-events.jsonl");
    file.open(QIODevice::ReadOnly);
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    for (QByteArray& line : lines)
        line += '\n';
    return lines;
}

QByteArray hook(const char* session, const char* name, const QByteArray& more = {}, const char* pane = "")
{
    return QByteArray("{\"tmux_pane\":\"") + pane + "\",\"event\":{\"session_id\":\"" + session + "\",\"hook_event_name\":\"" + name
        + "\",\"cwd\":\"/home/ada/src/orbit\"" + more + "}}\n";
}

struct Claude {
    TestHome outer; // the service reads its settings when made: never the real ones
    std::shared_ptr<ClaudeService> service;
    std::unique_ptr<ServiceTest::Harness> agent;

    Claude()
    {
        ClaudeService::Options options;
        options.socketPath = outer.filePath("support/claude.sock");
        service = std::make_shared<ClaudeService>(options);
        agent = std::make_unique<ServiceTest::Harness>(std::vector<std::shared_ptr<Service>>{service});
    }
    std::vector<std::vector<ClaudeSession>> lists() const
    {
        std::vector<std::vector<ClaudeSession>> lists;
        for (const ClaudeMessage& message : agent->received<ClaudeMessage>(Channel::claude))
            if (const auto* sessions = std::get_if<ClaudeMessage::sessions>(&message.value))
                lists.push_back(sessions->_0);
        return lists;
    }
};

} // namespace

class tst_ClaudeService : public QObject {
    Q_OBJECT

private slots:
    // The recorded messages, one nc each: the phone hears the list at once, then after each message,
    // and sees every transition in order.
    void hookMessagesReachASubscribedPhone()
    {
        Claude c;
        QVERIFY(c.agent->connect());
        c.agent->send(Channel::claude, ClaudeMessage{ClaudeMessage::subscribe{}});
        QTRY_COMPARE(c.lists().size(), 1u);
        QVERIFY(c.lists()[0].empty());

        // A message with a pane also asks tmux whose pane it is, and publishes again with the answer.
        // This test program's tmux folder has no server, so every such question finds nothing: a
        // message is one list, or two with a pane, and the next message waits until all have come.
        const auto lines = fixture();
        ClaudeSessionTracker tracker;
        const auto summary = [](const std::vector<ClaudeSession>& sessions) {
            QStringList rows;
            for (const ClaudeSession& s : sessions)
                rows << QString::fromStdString(s.id + " " + std::to_string(int(s.state)) + " " + s.detail.value_or("-"));
            return rows;
        };
        for (const QByteArray& line : lines) {
            const auto published = c.lists().size();
            QVERIFY(deliver(c.service->socketPath(), line));
            const auto event = decodeJSON<ClaudeHookEvent>(line);
            tracker.apply(*event, Date::now());
            const bool asksTmux = event->tmuxPane && !event->tmuxPane->empty();
            QTRY_COMPARE(c.lists().size(), published + (asksTmux ? 2 : 1));
            QCOMPARE(summary(c.lists().back()), summary(tracker.orderedSessions()));
        }
        QCOMPARE(c.service->sessions().size(), c.lists().back().size());

        // Not JSON: one line in the log, nothing published: the next list is the next message's.
        const auto before = c.lists().size();
        QVERIFY(deliver(c.service->socketPath(), "not json\n"));
        QVERIFY(deliver(c.service->socketPath(), hook("after", "SessionStart")));
        const auto hasAfter = [](const std::vector<ClaudeSession>& sessions) {
            return std::ranges::any_of(sessions, [](const ClaudeSession& s) { return s.id == "after"; });
        };
        QTRY_VERIFY(c.lists().size() > before && hasAfter(c.lists().back()));
        QCOMPARE(c.lists().size(), before + 1);
        QCOMPARE(c.agent->log->lines.count("Ignored a Claude hook message that didn't parse"), 1);
    }

    void tmuxSessionOfThePane()
    {
        TmuxTest::PrivateTmux server;
        QCOMPARE(tmux({"new-session", "-d", "-s", "orbit work", "cat"}).status, 0);
        const QByteArray pane = tmux({"display-message", "-p", "-t", "orbit work", "#{pane_id}"}).standardOutput.trimmed().toUtf8();
        Claude c;
        QVERIFY(c.agent->connect());
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "SessionStart", {}, pane.constData())));
        QTRY_VERIFY(!c.service->sessions().empty() && c.service->sessions()[0].tmuxSession == std::optional<std::string>("orbit work"));
        QCOMPARE(c.service->sessions()[0].tmuxPane, std::optional(pane.toStdString()));
    }

    void socketThatCannotBeOpened()
    {
        TestHome outer;
        QFile blocker(outer.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ClaudeService::Options options;
        options.socketPath = outer.filePath("file/claude.sock"); // its folder is a file
        auto service = std::make_shared<ClaudeService>(options);
        ServiceTest::Harness agent({service});
        QVERIFY(service->receiverError());
        QVERIFY2(service->receiverError()->startsWith("Couldn't listen for Claude Code hooks: "), qPrintable(*service->receiverError()));
        QVERIFY(agent.log->lines.contains(*service->receiverError()));
        // Phones still get their (empty) list.
        QVERIFY(agent.connect());
        agent.send(Channel::claude, ClaudeMessage{ClaudeMessage::subscribe{}});
        QTRY_COMPARE(agent.received<ClaudeMessage>(Channel::claude).size(), 1u);
    }

    // Pushes: on entering waiting or needs-permission only, with the headers and body of the session.
    void ntfy()
    {
        HttpRecorder http;
        Claude c;
        c.service->setNtfyURL(" \t" + http.url() + "\t ");
        c.service->setNtfyOnlyWhenAway(true);
        const auto permission = ",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"npm test\"}";
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "SessionStart")));
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "PermissionRequest", permission)));
        QTRY_COMPARE(http.requests.size(), 1);
        const auto& first = http.requests[0];
        QVERIFY2(first.head.startsWith("POST /topic "), first.head.constData());
        QCOMPARE(first.header("Title"), "Claude needs permission");
        QCOMPARE(first.header("Priority"), "high");
        QCOMPARE(first.header("Tags"), "robot");
        QCOMPARE(first.header("Click"), "mackivo://claude/s1");
        QCOMPARE(first.body, "orbit: Bash: npm test");

        // Stop twice: one push (the state did not change the second time).
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "Stop")));
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "Stop")));
        QTRY_COMPARE(http.requests.size(), 2);
        QCOMPARE(http.requests[1].header("Title"), "Claude is waiting");
        QCOMPARE(http.requests[1].header("Priority"), "default");
        QCOMPARE(http.requests[1].body, "orbit");

        // A phone connected and only-when-away on: nothing, but the test notification, which is
        // always sent. Once both messages are handled, the next request is the test notification
        // sent after them; with only-when-away off the session's next wait is pushed too.
        QVERIFY(c.agent->connect());
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "UserPromptSubmit", ",\"prompt\":\"go\"")));
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "Stop", ",\"last_assistant_message\":\"done\"")));
        QTRY_VERIFY(c.service->sessions().size() == 1 && c.service->sessions()[0].lastMessage == std::optional<std::string>("done"));
        c.service->sendTestNotification();
        QTRY_VERIFY(http.requests.size() > 2);
        QCOMPARE(http.requests.size(), 3);
        QCOMPARE(http.requests[2].body, "Nimbrel: Test notification from Nimbrel Agent");
        QCOMPARE(http.requests[2].header("Click"), "mackivo://claude/test");
        c.service->setNtfyOnlyWhenAway(false);
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "UserPromptSubmit", ",\"prompt\":\"again\"")));
        QVERIFY(deliver(c.service->socketPath(), hook("s1", "Stop", ",\"last_assistant_message\":\"redone\"")));
        QTRY_COMPARE(http.requests.size(), 4);
        QCOMPARE(http.requests[3].body, "orbit: redone");

        // Other schemes and an empty address post nothing (nor fail in the log); a 500 is logged,
        // and its request is the next one.
        for (const QString& url : {QStringLiteral("ftp://127.0.0.1/topic"), QString(), QStringLiteral("not a url")}) {
            c.service->setNtfyURL(url);
            c.service->sendTestNotification();
        }
        http.status = 500;
        c.service->setNtfyURL(http.url());
        c.service->sendTestNotification();
        QTRY_VERIFY(c.agent->log->lines.contains("ntfy answered 500"));
        QCOMPARE(http.requests.size(), 5);
        QCOMPARE(http.requests[4].body, "Nimbrel: Test notification from Nimbrel Agent");
        QCOMPARE(c.agent->log->lines.filter("ntfy failed").size(), 0);
    }

    // The test push says what came of it; a user and password in the address go with the request
    // itself, in the clear only to the server.
    void ntfyTestAnswers_data()
    {
        QTest::addColumn<QString>("url");    // %1: the recording server
        QTest::addColumn<int>("status");     // what the server answers
        QTest::addColumn<QString>("answer"); // the status, or the error's words
        QTest::addColumn<QByteArray>("authorization");
        QTest::newRow("taken") << "http://127.0.0.1:%1/topic" << 200 << "200" << QByteArray();
        QTest::newRow("forbidden, with credentials") << "http://ada:pw%20x%3A1@127.0.0.1:%1/topic" << 403 << "403"
                                                     << "Basic " + QByteArray("ada:pw x:1").toBase64();
        QTest::newRow("token as the password") << "  http://:tk_Qa9@127.0.0.1:%1/topic\t" << 200 << "200"
                                               << "Basic " + QByteArray(":tk_Qa9").toBase64();
        QTest::newRow("no address") << "" << 200 << "No ntfy address is set" << QByteArray();
        QTest::newRow("not http") << "ftp://127.0.0.1:%1/topic" << 200 << "The ntfy address isn't an http or https address"
                                  << QByteArray();
    }
    void ntfyTestAnswers()
    {
        QFETCH(QString, url);
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QByteArray, authorization);
        HttpRecorder http;
        http.status = status;
        Claude c;
        QVERIFY(c.agent->connect()); // only-when-away (on) does not hold the test back
        c.service->setNtfyURL(url.contains("%1") ? url.arg(http.serverPort()) : url);
        const auto got = std::make_shared<std::optional<ClaudeService::NtfyAnswer>>();
        c.service->sendTestNotification([got](const ClaudeService::NtfyAnswer& a) { *got = a; });
        QTRY_VERIFY(got->has_value());
        const ClaudeService::NtfyAnswer& result = **got;
        QCOMPARE(result ? QString::number(*result) : result.error(), answer);
        QCOMPARE(http.requests.size(), result ? 1 : 0);
        if (result) {
            QVERIFY2(http.requests[0].head.startsWith("POST /topic HTTP/1.1\r\n"), http.requests[0].head.constData());
            QCOMPARE(http.requests[0].header("Authorization"), authorization);
        }
        const QString log = c.agent->log->lines.join('\n');
        QCOMPARE(log.contains("ntfy answered 403"), status == 403);
        QVERIFY2(!log.contains("pw") && !log.contains("tk_Qa9"), qPrintable(log));
    }

    // An address with a user, a password or a token never shows them.
    void ntfyCredentialsStayHidden()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close(); // refused from now on
        Claude c;
        c.service->setNtfyOnlyWhenAway(false);
        const QString url = QStringLiteral("http://ada:s3cret-pw@127.0.0.1:%1/topic?auth=tk_secret_token").arg(port);
        c.service->setNtfyURL(url);
        auto answer = std::make_shared<QString>();
        c.service->sendTestNotification([answer](const ClaudeService::NtfyAnswer& a) { *answer = a ? QString::number(*a) : a.error(); });
        QTRY_VERIFY(!c.agent->log->lines.filter("ntfy failed: ").isEmpty());
        QTRY_VERIFY2(answer->startsWith("ntfy failed: "), qPrintable(*answer));
        const QString all = c.agent->log->lines.join('\n') + *answer + ClaudeService::maskedURL(url);
        for (const char* secret : {"s3cret-pw", "tk_secret_token", "ada:"})
            QVERIFY2(!all.contains(secret), qPrintable(all));
        QCOMPARE(ClaudeService::maskedURL(url), QStringLiteral("http://***:***@127.0.0.1:%1/topic?***").arg(port));
    }
};

QTEST_GUILESS_MAIN(tst_ClaudeService)
#include "tst_ClaudeService.moc"
