// nimbrel-phone's service commands against a real agent model with the terminal and Claude services
// in this process: terminals through a pipe, as a script would, and inside tmux, as a person at a
// terminal would; the Claude Code sessions, once and followed; build presets and jobs with shell
// scripts in the build tools' stead.
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/terminal/TerminalService.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "support/PhoneTestSupport.h"
#include "support/PrivateTmux.h"
#include "support/ServiceHarness.h"

#include "PhoneConfig.h"

#include "KivoWire/jobs/BuildLogParser.h"

#include <QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>

#include <csignal>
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
    std::shared_ptr<JobService> jobs;

    // A substitute build tool in the phone's temporary folder.
    QString tool(const QString& name, const QByteArray& body)
    {
        const QString path = phoneHome.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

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
        JobService::Options jobOptions;
        jobOptions.tools.xcodebuild = phoneHome.filePath("xcodebuild");
        jobOptions.tools.xcrun = phoneHome.filePath("xcrun");
        jobOptions.home = phoneHome.filePath("projects");
        jobs = std::make_shared<JobService>(jobOptions);
        agent = std::make_unique<ServiceTest::Harness>(
            std::vector<std::shared_ptr<Service>>{std::make_shared<TerminalService>(), claude, jobs}, device);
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
        // (The event loop runs meanwhile: the agent in this process answers the phone's goodbye.)
        QTRY_VERIFY_WITH_TIMEOUT(watching->state() == QProcess::NotRunning, 60000);
    }

    // Presets saved, listed and deleted; projects, schemes and destinations; a job's output as a
    // person reads it (plain through a pipe) with its result in the exit code.
    void jobs()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString home = setup.phoneHome.path();
        QCOMPARE(ProgramRun(home, {"jobs", "presets"}).out, QByteArray("No presets.\n"));
        QCOMPARE(ProgramRun(home, {"jobs", "save", "--name", "Orbit", "--scheme", "Orbit"}).code, 2);
        QVERIFY(QDir().mkpath(home + "/projects/src/Orbit.xcodeproj"));
        ProgramRun save(home, {"jobs", "save", "--name", "Orbit", "--project", home + "/projects/src/Orbit.xcodeproj",
                               "--scheme", "Orbit", "--destination", "platform=macOS"});
        QCOMPARE(save.code, 0);
        QVERIFY2(save.out.startsWith("Saved Orbit\tOrbit\tplatform=macOS\t" + home.toUtf8() + "/projects/src/Orbit.xcodeproj\t"), save.out.constData());
        QCOMPARE(setup.jobs->presets().size(), 1u);
        const QByteArray row = save.out.mid(6);
        QCOMPARE(ProgramRun(home, {"jobs", "presets"}).out, row);

        ProgramRun projects(home, {"jobs", "projects"});
        QCOMPARE(projects.out, home.toUtf8() + "/projects/src/Orbit.xcodeproj\n");

        setup.tool("xcodebuild", "case \"$1 $3\" in\n"
                                 "'-project -list') echo '{\"project\":{\"schemes\":[\"Orbit\",\"Orbit Tests\"]}}';;\n"
                                 "*) echo \"$PWD\"; echo '/src/Orbit/A.swift:3:7: warning: unused\tvalue';"
                                 " printf '\\033]0;title\\007\\n/src/Orbit/B.swift:9: error: no\\n';"
                                 " echo 'xcodebuild: error: Unable to find a destination matching the provided destination specifier:' >&2; exit 65;;\n"
                                 "esac");
        ProgramRun schemes(home, {"jobs", "schemes", home + "/projects/src/Orbit.xcodeproj"});
        QCOMPARE(schemes.code, 0);
        QCOMPARE(schemes.out, QByteArray("scheme\tOrbit\nscheme\tOrbit Tests\n")); // no simulator tool: no destinations

        // Tabs stay, other control characters are shown, not obeyed; no colours into a pipe.
        ProgramRun build(home, {"jobs", "run", "Orbit", "build"});
        QCOMPARE(build.code, 1);
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(home) + "/projects/src\n"
                                    "/src/Orbit/A.swift:3:7: warning: unused\tvalue\n"
                                    "\\\\x1B\\]0;title\\\\x07\n"
                                    "/src/Orbit/B.swift:9: error: no\n"
                                    "xcodebuild: error: Unable to find a destination matching the provided destination specifier:\n"
                                    "Build failed in [0-9]+s \\(1 error, 1 warning\\)\n$")
                     .match(QString::fromUtf8(build.out)).hasMatch(), (build.out + build.err).constData());
        QCOMPARE(build.err, QByteArray(KivoWire::BuildLogParser::destinationAdvice.data()) + "\n");

        QCOMPARE(ProgramRun(home, {"jobs", "run", "Orbit", "fly"}).code, 2);
        ProgramRun unknown(home, {"jobs", "run", "Nope", "build"});
        QCOMPARE(unknown.code, 1);
        QCOMPARE(unknown.err, QByteArray("No preset named Nope\n"));
        QCOMPARE(ProgramRun(home, {"jobs", "cancel"}).code, 0);

        // Ctrl-C stops the job, whose end is still shown.
        setup.tool("xcodebuild", "echo compiling; exec sleep 30");
        QProcess running;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.remove("XDG_CONFIG_HOME");
        running.setProcessEnvironment(environment);
        running.start(QStringLiteral(NIMBREL_PHONE_BINARY), {"jobs", "run", "Orbit", "test"});
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += running.readAllStandardOutput()).contains("compiling\n"), 10000);
        ::kill(pid_t(running.processId()), SIGINT);
        QSignalSpy ended(&running, &QProcess::finished);
        QVERIFY(ended.wait(10000));
        seen += running.readAllStandardOutput();
        QVERIFY2(QRegularExpression("^compiling\nStopped in [0-9]+s\n$").match(QString::fromUtf8(seen)).hasMatch(), seen.constData());
        QCOMPARE(running.exitCode(), 1);
        QTRY_VERIFY(!setup.jobs->isRunning());

        ProgramRun remove(home, {"jobs", "delete", "Orbit"});
        QCOMPARE(remove.code, 0);
        QCOMPARE(remove.out, "Deleted " + row);
        QVERIFY(setup.jobs->presets().empty());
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
        // The remote shell waits until its terminal has the new size, then says it.
        tmux({"send-keys", "-t", "person", "while [ \"$(stty size)\" = '" + size + "' ]; do sleep 0.1; done; stty size", "Enter"});
        QTRY_VERIFY2_WITH_TIMEOUT(screen().contains(resized), qPrintable(screen()), 30000);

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
