// nimbrel-phone's service commands against a real agent model with the terminal and Claude services
// in this process: terminals through a pipe, as a script would, and inside tmux, as a person at a
// terminal would; the Claude Code sessions, once and followed.
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/terminal/TerminalService.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "support/PhoneTestSupport.h"
#include "support/PrivateTmux.h"
#include "support/ServiceHarness.h"

#include "PhoneConfig.h"

#include <QCoroTask>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using TmuxTest::tmux;
using namespace PhoneTest;

namespace {

// The agent with its terminal service, and a phone home paired with it.
struct Setup {
    QTemporaryDir phoneHome;
    std::unique_ptr<ServiceTest::Harness> agent;
    std::shared_ptr<ClaudeService> claude;

    bool start()
    {
        KivoPhone::PhoneConfig config(phoneHome.path() + "/.config/nimbrel-phone");
        const auto identity = config.ensureIdentity(std::string("Pocket"));
        if (!identity)
            return false;
        const PairedDevice device{identity->deviceID, "Pocket", SecureTransport::makeKey(), Date::now()};
        ClaudeService::Options claudeOptions;
        claudeOptions.socketPath = phoneHome.filePath("claude.sock");
        claude = std::make_shared<ClaudeService>(claudeOptions);
        agent = std::make_unique<ServiceTest::Harness>(
            std::vector<std::shared_ptr<Service>>{std::make_shared<TerminalService>(), claude}, device);
        if (!QTest::qWaitFor([&] { return agent->model->server().listeningPort().has_value(); }, 10000))
            return false;
        const PairedAgent paired{agent->model->server().agentID(), "Build Box", "127.0.0.1",
                                 *agent->model->server().listeningPort(), device.key};
        return config.saveAgent(paired).has_value();
    }
};


} // namespace

class tst_PhoneServices : public QObject {
    Q_OBJECT

    std::optional<TmuxTest::PrivateTmux> privateTmux;

private slots:
    // Each test has a tmux server of its own.
    void init() { privateTmux.emplace(); }
    void cleanup() { privateTmux.reset(); }

    // Standard input not a terminal: bytes go through, and the exit code is the shell's.
    void termThroughAPipe()
    {
        Setup setup;
        QVERIFY(setup.start());
        ProgramRun run(setup.phoneHome.path(), {"term"}, "echo \"hi-$((6*7))\"; exit 4\n");
        QVERIFY2(run.out.contains("hi-42"), run.out.constData());
        QCOMPARE(run.code, 4);
        QTRY_VERIFY(setup.agent->log->lines.contains("Pocket opened a shell"));
    }

    void sessionsHostsAndPanes()
    {
        Setup setup;
        QVERIFY(setup.start());
        QCOMPARE(tmux({"new-session", "-d", "-s", "work", "cat"}).status, 0);
        ProgramRun sessions(setup.phoneHome.path(), {"sessions"});
        QCOMPARE(sessions.code, 0);
        QVERIFY2(sessions.out.startsWith("work\t1 windows\t0 attached\t"), sessions.out.constData());

        ProgramRun keys(setup.phoneHome.path(), {"send-keys", "work", "typed by the phone", "--enter"});
        QVERIFY2(keys.code == 0, keys.err.constData());
        QTRY_VERIFY(tmux({"capture-pane", "-p", "-t", "work"}).standardOutput.contains("typed by the phone\ntyped by the phone"));
        ProgramRun wrongPane(setup.phoneHome.path(), {"send-keys", "%999", "x"});
        QCOMPARE(wrongPane.code, 1);
        QCOMPARE(wrongPane.err, QByteArray("can't find pane: %999\n"));
        ProgramRun focus(setup.phoneHome.path(), {"focus", "work"});
        QCOMPARE(focus.code, 0);

        QDir().mkpath(setup.agent->home.filePath(".ssh"));
        QFile config(setup.agent->home.filePath(".ssh/config"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("Host box\n  HostName 127.0.0.1\n");
        config.close();
        ProgramRun hosts(setup.phoneHome.path(), {"hosts"});
        QCOMPARE(hosts.code, 0);
        QVERIFY2(hosts.out.startsWith("box\t127.0.0.1\tssh\t"), hosts.out.constData());
    }

    // The sessions once, then followed as hook events change them.
    void claudeSessions()
    {
        Setup setup;
        QVERIFY(setup.start());
        const auto hook = [&](const char* name, const char* pane) {
            setup.claude->receiveHook(QByteArray("{\"tmux_pane\":\"") + pane + "\",\"event\":{\"session_id\":\"s1\","
                                      "\"hook_event_name\":\"" + name + "\",\"cwd\":\"/srv/orbit\",\"prompt\":\"go\"}}");
        };
        ProgramRun none(setup.phoneHome.path(), {"claude"});
        QCOMPARE(none.code, 0);
        QCOMPARE(none.out, QByteArray("No Claude Code sessions.\n"));
        hook("UserPromptSubmit", "%4");
        ProgramRun once(setup.phoneHome.path(), {"claude"});
        QCOMPARE(once.out, QByteArray("working\torbit\t-\t%4\n"));

        auto watching = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", setup.phoneHome.path());
        environment.remove("XDG_CONFIG_HOME");
        watching->setProcessEnvironment(environment);
        watching->start(QStringLiteral(NIMBREL_PHONE_BINARY), {"claude", "--watch"});
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += watching->readAllStandardOutput()).contains("working\torbit"), 10000);
        hook("Stop", "%4");
        QTRY_VERIFY_WITH_TIMEOUT((seen += watching->readAllStandardOutput()).contains("\n\nwaiting\torbit\t-\t%4\n"), 10000);
        watching->terminate();
        QVERIFY(watching->waitForFinished(5000));
    }

    // Inside tmux: the remote terminal takes the local size, follows a resize, and the program ends
    // with the remote exit code.
    void termAtATerminal()
    {
        Setup setup;
        QVERIFY(setup.start());
        // The program's exit status lands in a file; the pane stays open for the test to look at.
        const QString statusFile = setup.phoneHome.filePath("status");
        const QString command = QStringLiteral("env -u XDG_CONFIG_HOME HOME=%1 %2 term --shell; echo $? > %3; exec cat")
                                    .arg(setup.phoneHome.path(), NIMBREL_PHONE_BINARY, statusFile);
        QCOMPARE(tmux({"new-session", "-d", "-s", "person", "-x", "100", "-y", "30", command}).status, 0);
        const auto screen = [] { return tmux({"capture-pane", "-p", "-t", "person"}).standardOutput; };
        const QString size = tmux({"display-message", "-p", "-t", "person", "#{pane_height} #{pane_width}"}).standardOutput.trimmed();

        QTRY_VERIFY2_WITH_TIMEOUT(setup.agent->log->lines.contains("Pocket opened a shell"), qPrintable(screen()), 10000);
        tmux({"send-keys", "-t", "person", "stty size", "Enter"});
        QTRY_VERIFY2(screen().contains(size), qPrintable(screen()));

        tmux({"resize-window", "-t", "person", "-x", "120", "-y", "40"});
        const QString resized = tmux({"display-message", "-p", "-t", "person", "#{pane_height} #{pane_width}"}).standardOutput.trimmed();
        QVERIFY(resized != size);
        QTest::qWait(200);
        tmux({"send-keys", "-t", "person", "stty size", "Enter"});
        QTRY_VERIFY2(screen().contains(resized), qPrintable(screen()));

        tmux({"send-keys", "-t", "person", "exit 5", "Enter"});
        const auto status = [&statusFile] {
            QFile file(statusFile);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(status() == "5", qPrintable(status() + " " + screen()), 10000);
    }
};

QTEST_GUILESS_MAIN(tst_PhoneServices)
#include "tst_PhoneServices.moc"
