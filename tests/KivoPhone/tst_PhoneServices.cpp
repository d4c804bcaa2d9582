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
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>

#include <csignal>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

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

QProcessEnvironment programEnvironment(const QString& home)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    environment.remove("XDG_CONFIG_HOME");
    return environment;
}

// The program run as ProgramRun does, but with its output going to a terminal of its own: a pty in
// raw mode, so that its bytes arrive as written. Its error output goes to a pipe.
struct TerminalRun {
    QByteArray out, err;
    int code = -1;

    TerminalRun(const QString& home, const QStringList& arguments, bool noColor = false)
    {
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(terminal >= 0);
        const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
        QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
        const QString device = QString::fromLocal8Bit(::ptsname(terminal));
        // This end stays open, so the terminal outlives the program and keeps what it wrote.
        const int own = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(own >= 0);
        const auto closeOwn = qScopeGuard([own] { ::close(own); });
        termios mode{};
        QVERIFY(::tcgetattr(own, &mode) == 0);
        ::cfmakeraw(&mode);
        QVERIFY(::tcsetattr(own, TCSANOW, &mode) == 0);
        ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
        const auto drain = [this, terminal] {
            char buffer[4096];
            for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
                out.append(buffer, got);
        };
        QSocketNotifier readable(terminal, QSocketNotifier::Read);
        QObject::connect(&readable, &QSocketNotifier::activated, drain);

        QProcess process;
        auto environment = programEnvironment(home);
        if (noColor)
            environment.insert("NO_COLOR", "1");
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(device);
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(NIMBREL_PHONE_BINARY), arguments);
        QVERIFY(finished.wait(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        code = process.exitCode();
        drain();
        err = process.readAllStandardError();
    }
};

// `nimbrel-phone jobs run PRESET ACTION` left running until its tool has said "compiling".
struct RunningJob {
    QProcess process;
    QByteArray out;

    RunningJob(const QString& home, const QString& preset, const QString& action)
    {
        process.setProcessEnvironment(programEnvironment(home));
        process.start(QStringLiteral(NIMBREL_PHONE_BINARY), {"jobs", "run", preset, action});
        QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput()).contains("compiling\n"), 10000);
    }
    // Waits for the program to end: its exit code.
    int ended()
    {
        QSignalSpy finished(&process, &QProcess::finished);
        if (process.state() != QProcess::NotRunning && !finished.wait(10000))
            return -1;
        out += process.readAllStandardOutput();
        return process.exitCode();
    }
};

// The program left running with its standard input open, as a script with a pipe to it would.
struct RunningProgram {
    QProcess process;
    QByteArray out, err;

    RunningProgram(const QString& home, const QStringList& arguments)
    {
        process.setProcessEnvironment(programEnvironment(home));
        process.start(QStringLiteral(NIMBREL_PHONE_BINARY), arguments);
    }
    // Waits until the program has said `text` on its output (or, with `onError`, its error output).
    bool said(const QByteArray& text, bool onError = false)
    {
        return QTest::qWaitFor([&] {
            out += process.readAllStandardOutput();
            err += process.readAllStandardError();
            return (onError ? err : out).contains(text);
        }, 10000);
    }
    int ended()
    {
        QSignalSpy finished(&process, &QProcess::finished);
        if (process.state() != QProcess::NotRunning && !finished.wait(10000))
            return -1;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return process.exitCode();
    }
};

qsizetype connections(const QStringList& log)
{
    return std::ranges::count_if(log, [](const QString& line) { return line.startsWith("Pocket connected from "); });
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}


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
        // Nothing to show is said, and is no failure; nothing to focus is one.
        ProgramRun noSessions(setup.phoneHome.path(), {"sessions"});
        QCOMPARE(noSessions.code, 0);
        QCOMPARE(noSessions.out, QByteArray("No tmux sessions.\n"));
        ProgramRun noHosts(setup.phoneHome.path(), {"hosts"});
        QCOMPARE(noHosts.code, 0);
        QCOMPARE(noHosts.out, QByteArray("No ssh hosts.\n"));
        ProgramRun nothingToFocus(setup.phoneHome.path(), {"focus", "work"});
        QCOMPARE(nothingToFocus.code, 1);
        QCOMPARE(nothingToFocus.err, QByteArray("No tmux sessions: no pane work to focus.\n"));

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
        // A session named in a target is found as tmux finds it (by name, prefix or pattern), or
        // the focus fails; the agent reports nothing else, which the command says.
        QCOMPARE(tmux({"new-window", "-t", "work", "cat"}).status, 0);
        QCOMPARE(tmux({"display-message", "-p", "-t", "work", "#{window_index}"}).standardOutput, QByteArray("1\n"));
        for (const char* target : {"work:0", "wo:0", "w*:0", "=work:0"}) {
            QCOMPARE(tmux({"select-window", "-t", "work:1"}).status, 0);
            ProgramRun focus(setup.phoneHome.path(), {"focus", target});
            QVERIFY2(focus.code == 0, focus.err.constData());
            QCOMPARE(focus.out, "Asked the agent to focus " + QByteArray(target) + "; it does not report whether tmux could.\n");
            QTRY_COMPARE(tmux({"display-message", "-p", "-t", "work", "#{window_index}"}).standardOutput, QByteArray("0\n"));
        }
        for (const char* target : {"play:0", "=wo:0", "x*:1.0"}) {
            ProgramRun wrongSession(setup.phoneHome.path(), {"focus", target});
            QCOMPARE(wrongSession.code, 1);
            QCOMPARE(wrongSession.err, "No tmux session " + QByteArray(target).left(QByteArray(target).indexOf(':')) + ".\n");
        }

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
        QTRY_VERIFY_WITH_TIMEOUT((seen += watching->readAllStandardOutput()).contains("waiting\torbit\t-\t%4\n"), 10000);
        // Each list under its time, set off from the one before.
        const QRegularExpression lists(R"(^--- \d\d:\d\d:\d\d ---\nworking\torbit\t-\t%4\n\n--- \d\d:\d\d:\d\d ---\nwaiting\torbit\t-\t%4\n$)");
        QVERIFY2(lists.match(QString::fromUtf8(seen)).hasMatch(), seen.constData());
        // Ctrl-C ends watching, and that is a success. (The event loop runs meanwhile: the agent in
        // this process answers the phone's goodbye.)
        ::kill(pid_t(watching->processId()), SIGINT);
        QTRY_VERIFY_WITH_TIMEOUT(watching->state() == QProcess::NotRunning, 60000);
        QCOMPARE(watching->exitStatus(), QProcess::NormalExit);
        QCOMPARE(watching->exitCode(), 0);
    }

    // Presets saved, listed and deleted; projects, schemes and destinations; a job's output as a
    // person reads it (plain through a pipe) with its result in the exit code and its issues listed
    // after it, paths in the folder of the project bundle relative to that folder; stopping jobs.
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
                                 "*) echo \"$PWD\"; echo \"$PWD/Orbit/A.swift:3:7: warning: unused\tvalue\";"
                                 " printf '\\033]0;title\\007\\n/src/Orbit/B.swift:9: error: no\\n';"
                                 " echo 'xcodebuild: error: Unable to find a destination matching the provided destination specifier:' >&2; exit 65;;\n"
                                 "esac");
        ProgramRun schemes(home, {"jobs", "schemes", home + "/projects/src/Orbit.xcodeproj"});
        QCOMPARE(schemes.code, 0);
        QCOMPARE(schemes.out, QByteArray("scheme\tOrbit\nscheme\tOrbit Tests\n")); // no simulator tool: no destinations

        // A save without a destination needs the project to have only one.
        setup.tool("xcrun", "echo '{\"devices\":{\"com.apple.CoreSimulator.SimRuntime.iOS-17-2\":[{\"name\":\"iPhone 15\"}]}}'");
        ProgramRun several(home, {"jobs", "save", "--name", "Pick", "--project", home + "/projects/src/Orbit.xcodeproj", "--scheme", "Orbit"});
        QCOMPARE(several.code, 2);
        QCOMPARE(several.err, home.toUtf8() + "/projects/src/Orbit.xcodeproj has several destinations; give one with --destination: "
                                              "platform=iOS Simulator,name=iPhone 15,OS=17.2; platform=macOS\n"
                                              "Try 'nimbrel-phone jobs save --help'.\n");
        QCOMPARE(setup.jobs->presets().size(), 1u);

        // Tabs stay, other control characters are shown, not obeyed; no colours into a pipe.
        ProgramRun build(home, {"jobs", "run", "Orbit", "build"});
        QCOMPARE(build.code, 1);
        const QString project = QRegularExpression::escape(home + "/projects/src");
        QVERIFY2(QRegularExpression("^" + project + "\n" + project + "/Orbit/A.swift:3:7: warning: unused\tvalue\n"
                                    "\\\\x1B\\]0;title\\\\x07\n"
                                    "/src/Orbit/B.swift:9: error: no\n"
                                    "xcodebuild: error: Unable to find a destination matching the provided destination specifier:\n"
                                    "Build failed in [0-9]+s \\(1 error, 1 warning\\)\n"
                                    "Orbit/A.swift:3:7: warning: unused\tvalue\n"
                                    "/src/Orbit/B.swift:9: error: no\n$")
                     .match(QString::fromUtf8(build.out)).hasMatch(), (build.out + build.err).constData());
        QCOMPARE(build.err, QByteArray(KivoWire::BuildLogParser::destinationAdvice.data()) + "\n");

        QCOMPARE(ProgramRun(home, {"jobs", "run", "Orbit", "fly"}).code, 2);
        ProgramRun unknown(home, {"jobs", "run", "Nope", "build"});
        QCOMPARE(unknown.code, 1);
        QCOMPARE(unknown.err, QByteArray("No preset named Nope\n"));
        ProgramRun idle(home, {"jobs", "cancel"});
        QCOMPARE(idle.code, 1);
        QCOMPARE(idle.err, QByteArray("No job is running.\n"));

        // Ctrl-C stops the job, whose end is still shown.
        setup.tool("xcodebuild", "echo compiling; exec sleep 30");
        {
            RunningJob running(home, "Orbit", "test");
            ::kill(pid_t(running.process.processId()), SIGINT);
            QCOMPARE(running.ended(), 1);
            QVERIFY2(QRegularExpression("^compiling\nStopped in [0-9]+s\n$").match(QString::fromUtf8(running.out)).hasMatch(),
                     running.out.constData());
            QTRY_VERIFY(!setup.jobs->isRunning());
        }

        // A job whose preset is gone meanwhile is stopped all the same.
        RunningJob running(home, "Orbit", "test");
        ProgramRun remove(home, {"jobs", "delete", "Orbit"});
        QCOMPARE(remove.code, 0);
        QCOMPARE(remove.out, "Deleted " + row);
        QVERIFY(setup.jobs->presets().empty());
        ProgramRun stop(home, {"jobs", "cancel"});
        QCOMPARE(stop.code, 0);
        QCOMPARE(stop.out, QByteArray("Stopped the running job.\n"));
        QVERIFY(!setup.jobs->isRunning());
        QVERIFY(running.ended() != -1);
    }

    // A Linux project: the destination the agent lists taken by default, saves the agent refuses,
    // the issues the agent finds in gcc-style output coloured at a terminal (and nowhere else) and
    // listed after the result with paths relative to the project, and a job stopped from another
    // connection.
    void linuxJobs()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString home = setup.phoneHome.path();
        QTemporaryDir project;
        QVERIFY(project.isValid());
        const QString folder = project.path();
        QVERIFY(writeFile(folder + "/Makefile", "all:\n\t@sh ./build.sh\n"));
        QVERIFY(writeFile(folder + "/build.sh",
                          "echo 'cc -c main.c'\n"
                          "echo \"main.c:4:12: error: 'undefined_name' undeclared\"\n"
                          "echo '    4 |     return undefined_name;'\n"
                          "echo \"lib/util.c:7: warning: unused variable 'x'\"\n"
                          "echo '/usr/include/stdio.h:2:1: warning: outside the project'\n"
                          "exit 1\n"));

        // A project without schemes says so.
        QTemporaryDir scriptless;
        QVERIFY(writeFile(scriptless.filePath("package.json"), "{\"scripts\":{}}"));
        ProgramRun noSchemes(home, {"jobs", "schemes", scriptless.path()});
        QCOMPARE(noSchemes.code, 0);
        QCOMPARE(noSchemes.out, QByteArray("destination\tplatform=Linux\nNo schemes.\n"));

        ProgramRun save(home, {"jobs", "save", "--name", "jsonc", "--project", folder, "--scheme", "all"});
        QCOMPARE(save.code, 0);
        QVERIFY2(save.out.startsWith("Saved jsonc\tall\tplatform=Linux\t" + folder.toUtf8() + "\t"), (save.out + save.err).constData());
        QCOMPARE(setup.jobs->presets().size(), 1u);
        QCOMPARE(setup.jobs->presets().front().destination, std::string("platform=Linux"));

        // Refused: the agent's reason, and nothing saved.
        const struct {
            const char* name;
            QStringList arguments;
            QString reasonNames;
        } refusals[] = {
            {"a scheme the project does not offer", {"--project", folder, "--scheme", "nosuch", "--destination", "platform=Linux"}, "nosuch"},
            {"a folder that does not exist, and so no destination to take", {"--project", home + "/gone", "--scheme", "all"}, home + "/gone"},
        };
        for (const auto& refusal : refusals) {
            ProgramRun refused(home, QStringList{"jobs", "save", "--name", "other"} + refusal.arguments);
            QVERIFY2(refused.code == 1, refusal.name);
            QVERIFY2(refused.err.count('\n') == 1 && refused.err.endsWith('\n') && refused.err.contains(refusal.reasonNames.toUtf8()),
                     qPrintable(refusal.name + QStringLiteral(": ") + refused.err));
            QVERIFY2(refused.out.isEmpty(), refusal.name);
        }
        QCOMPARE(setup.jobs->presets().size(), 1u);

        // Through a pipe: plain lines, then the result and the issues.
        ProgramRun build(home, {"jobs", "run", "jsonc", "build"});
        QCOMPARE(build.code, 1);
        QVERIFY2(!build.out.contains('\x1b'), build.out.constData());
        QVERIFY2(QRegularExpression("(^|\n)cc -c main.c\n"
                                    "main.c:4:12: error: 'undefined_name' undeclared\n"
                                    "    4 \\|     return undefined_name;\n"
                                    "lib/util.c:7: warning: unused variable 'x'\n"
                                    "/usr/include/stdio.h:2:1: warning: outside the project\n"
                                    "(.*\n)*"
                                    "Build failed in [0-9]+s \\(1 error, 2 warnings\\)\n"
                                    "main.c:4:12: error: 'undefined_name' undeclared\n"
                                    "lib/util.c:7: warning: unused variable 'x'\n"
                                    "/usr/include/stdio.h:2:1: warning: outside the project\n$")
                     .match(QString::fromUtf8(build.out)).hasMatch(), build.out.constData());

        // At a terminal the lines of issues, in the output and in the list, take their colours;
        // NO_COLOR turns them off.
        const TerminalRun colours(home, {"jobs", "run", "jsonc", "build"});
        QCOMPARE(colours.code, 1);
        const QByteArray red = "\x1b[1;31mmain.c:4:12: error: 'undefined_name' undeclared\x1b[0m\n";
        const QByteArray yellow = "\x1b[1;33mlib/util.c:7: warning: unused variable 'x'\x1b[0m\n";
        const QByteArray outside = "\x1b[1;33m/usr/include/stdio.h:2:1: warning: outside the project\x1b[0m\n";
        const QByteArray expected = red + "    4 |     return undefined_name;\n" + yellow + outside;
        QVERIFY2(colours.out.contains("cc -c main.c\n" + expected), colours.out.constData());
        QVERIFY2(QRegularExpression("\nBuild failed in [0-9]+s \\(1 error, 2 warnings\\)\n" + QRegularExpression::escape(QString::fromUtf8(red + yellow + outside)) + "$")
                     .match(QString::fromUtf8(colours.out)).hasMatch(), colours.out.constData());
        QCOMPARE(colours.out.count('\x1b'), 12); // those six lines' and no other
        const TerminalRun noColour(home, {"jobs", "run", "jsonc", "build"}, true);
        QCOMPARE(noColour.code, 1);
        const auto timeless = [](const QByteArray& out) { return QString::fromUtf8(out).replace(QRegularExpression("in [0-9]+s"), "in Ns"); };
        QCOMPARE(timeless(noColour.out), timeless(build.out));

        // Stopped from another connection, which hears which job it stopped.
        QVERIFY(writeFile(folder + "/build.sh", "echo compiling\nexec sleep 30\n"));
        RunningJob running(home, "jsonc", "build");
        ProgramRun stop(home, {"jobs", "cancel"});
        QCOMPARE(stop.code, 0);
        QCOMPARE(stop.out, QByteArray("Stopped Build of jsonc.\n"));
        QVERIFY(!setup.jobs->isRunning());
        // The job's own program shares its connection with the canceller's and hears the end too.
        QCOMPARE(running.ended(), 1);
        QVERIFY2(QRegularExpression("\nStopped in [0-9]+s\n").match(QString::fromUtf8(running.out)).hasMatch(), running.out.constData());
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

    // Commands of one phone side by side go over one connection: a terminal and a running job both
    // carry on while a third command comes and goes, and when the command that opened the
    // connection ends, the job it serves still runs; the connection ends with the last of them.
    void commandsShareTheConnection()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString home = setup.phoneHome.path();
        QVERIFY(QDir().mkpath(home + "/projects/src/Orbit.xcodeproj"));
        QCOMPARE(ProgramRun(home, {"jobs", "save", "--name", "Orbit", "--project", home + "/projects/src/Orbit.xcodeproj",
                                   "--scheme", "Orbit", "--destination", "platform=macOS"}).code, 0);
        setup.tool("xcodebuild", "echo compiling; exec sleep 30");
        QTRY_VERIFY(!setup.agent->model->server().connected().size());
        const qsizetype before = connections(setup.agent->log->lines);

        RunningProgram terminal(home, {"term"});
        terminal.process.write("echo ready-$((6*7))\n");
        QVERIFY2(terminal.said("ready-42"), terminal.err.constData());
        RunningJob job(home, "Orbit", "build");

        ProgramRun ping(home, {"ping", "-c", "2", "-i", "0.05"});
        QVERIFY2(ping.code == 0, ping.err.constData());
        QVERIFY2(ping.out.contains("pong 1 from Build Box") && ping.out.contains("pong 2 from Build Box"), ping.out.constData());

        terminal.process.write("echo still-$((6*7+1))\n");
        QVERIFY2(terminal.said("still-43"), (terminal.out + terminal.err).constData());
        QVERIFY(setup.jobs->isRunning());
        QCOMPARE(job.process.state(), QProcess::Running);
        QCOMPARE(connections(setup.agent->log->lines), before + 1);

        // The terminal's command ends; its program stays for the job's.
        terminal.process.write("exit 3\n");
        QVERIFY2(terminal.said("Keeping this phone's connection open", true), terminal.err.constData());
        QVERIFY(setup.jobs->isRunning());
        QCOMPARE(terminal.process.state(), QProcess::Running);

        ProgramRun cancel(home, {"jobs", "cancel"});
        QCOMPARE(cancel.out, QByteArray("Stopped Build of Orbit.\n"));
        QCOMPARE(job.ended(), 1);
        QVERIFY2(QRegularExpression("^compiling\nStopped in [0-9]+s\n$").match(QString::fromUtf8(job.out)).hasMatch(), job.out.constData());
        QCOMPARE(terminal.ended(), 3);
        QTRY_VERIFY(setup.agent->model->server().connected().empty());
        QCOMPARE(connections(setup.agent->log->lines), before + 1);
    }

    // Another program with this phone's identity takes the connection over: the command says so.
    void replacedByAnotherConnection()
    {
        Setup setup;
        QVERIFY(setup.start());
        RunningProgram terminal(setup.phoneHome.path(), {"term"});
        terminal.process.write("echo ready-$((6*7))\n");
        QVERIFY2(terminal.said("ready-42"), terminal.err.constData());

        KivoPhone::PhoneConfig config(setup.phoneHome.path() + "/.config/nimbrel-phone");
        const auto identity = config.identity().value();
        const auto agent = config.agent().value();
        QVERIFY(identity && agent);
        PhoneClient other(identity->deviceID, identity->deviceName);
        other.connect(*agent);
        QTRY_VERIFY(other.state().is<PhoneClient::State::connected>());

        QCOMPARE(terminal.ended(), 4);
        QCOMPARE(terminal.err, QByteArray("Replaced by another connection of this phone.\n"));
        QVERIFY(other.state().is<PhoneClient::State::connected>());
    }

    // A terminal that ends in an error (here the agent stopping) leaves the local terminal as it
    // found it: its modes, the main screen, and the message at the start of a line of its own.
    void termRestoredAfterAnError()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString folder = setup.phoneHome.path();
        const QString command = QStringLiteral("stty -g > %1/before; env -u XDG_CONFIG_HOME HOME=%1 %2 term --shell; "
                                               "echo $? > %1/status; stty -g > %1/after; exec cat")
                                    .arg(folder, NIMBREL_PHONE_BINARY);
        QCOMPARE(tmux({"new-session", "-d", "-s", "person", "-x", "100", "-y", "30", command}).status, 0);
        const auto screen = [] { return tmux({"capture-pane", "-p", "-t", "person"}).standardOutput; };
        const auto file = [&folder](const QString& name) {
            QFile file(folder + "/" + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(setup.agent->log->lines.contains("Pocket opened a shell"), qPrintable(screen()), 10000);
        // The remote program takes the alternate screen and leaves the cursor in mid-line.
        tmux({"send-keys", "-t", "person", "printf '\\033[?1049hin-the-alternate-screen '", "Enter"});
        QTRY_VERIFY2(tmux({"display-message", "-p", "-t", "person", "#{alternate_on}"}).standardOutput.trimmed() == "1", qPrintable(screen()));

        // The phones hear the goodbye before their terminals are closed.
        QCoro::waitFor(setup.agent->model->server().stop());
        QTRY_VERIFY2_WITH_TIMEOUT(file("status") == "4", qPrintable(file("status") + "\n" + screen()), 10000);
        QTRY_VERIFY(!file("after").isEmpty());
        QCOMPARE(file("after"), file("before"));
        QCOMPARE(tmux({"display-message", "-p", "-t", "person", "#{alternate_on}"}).standardOutput.trimmed(), QString("0"));
        QVERIFY2(QRegularExpression("(^|\n)Connection to Build Box at 127\\.0\\.0\\.1:[0-9]+ failed: Agent stopped\n")
                     .match(screen()).hasMatch(), qPrintable(screen()));
    }
};

QTEST_GUILESS_MAIN(tst_PhoneServices)
#include "tst_PhoneServices.moc"
