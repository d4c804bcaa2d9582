// Running tools: the children's environment, the lookup in the fixed folders, both streams drained,
// launch failures; and the tmux operations against a tmux server private to the test.
#include "MacKivoAgent/platform/DescriptorLimit.h"
#include "MacKivoAgent/platform/PtyProcess.h"
#include "MacKivoAgent/tools/CommandRunner.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "support/TestHome.h"

#include <QCoroTask>
#include <QFile>
#include <QTest>

#include <sys/resource.h>

using namespace MacKivo;

namespace {

// Runs a shell script with a long deadline, its result put in `result` when it ends.
QCoro::Task<> runInto(std::optional<std::expected<CommandRunner::Output, QString>>& result, QString script)
{
    const QStringList arguments{"-c", script};
    result = co_await CommandRunner::run("/bin/sh", arguments, std::nullopt, std::chrono::minutes(10));
}

} // namespace

class tst_CommandRunner : public QObject {
    Q_OBJECT

private slots:
    void toolEnvironment_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        QTest::newRow("fixed folders move to the front") << "/usr/bin:/home/u/bin:/opt/homebrew/bin" << fixed + ":/home/u/bin";
        QTest::newRow("empty pieces go, duplicates stay") << "::/a:/a::/bin" << fixed + ":/a:/a";
        QTest::newRow("no PATH") << QString() << fixed;
    }
    void toolEnvironment()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QProcessEnvironment inherited;
        inherited.insert("KEEP", "me");
        if (!path.isNull())
            inherited.insert("PATH", path);
        const auto environment = CommandRunner::toolEnvironment(inherited);
        QCOMPARE(environment.value("PATH"), expected);
        QCOMPARE(environment.value("LANG"), "en_US.UTF-8");
        QVERIFY(!environment.value("HOME").isEmpty());
        QCOMPARE(environment.value("KEEP"), "me");

        inherited.insert("LANG", "C.UTF-8");
        inherited.insert("HOME", "/somewhere");
        QCOMPARE(CommandRunner::toolEnvironment(inherited).value("LANG"), "C.UTF-8");
        QCOMPARE(CommandRunner::toolEnvironment(inherited).value("HOME"), "/somewhere");
    }

    void findTool()
    {
        QCOMPARE(CommandRunner::findTool("sh"), std::optional<QString>("/usr/bin/sh")); // /usr/bin before /bin
        QCOMPARE(CommandRunner::findTool("no-such-tool-here"), std::nullopt);
        QCOMPARE(CommandRunner::findTool("."), std::nullopt); // a folder is not a tool
    }

    // Megabytes on both streams at once cannot stall the child; the status is the child's.
    void runDrainsBothStreams()
    {
        const auto output = QCoro::waitFor(CommandRunner::run(
            "/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; printf '\\377'; exit 7"}));
        QVERIFY(output);
        QCOMPARE(output->status, 7);
        QCOMPARE(output->standardOutput.size(), 3000001);
        QVERIFY(output->standardOutput.endsWith(QChar(0xFFFD))); // invalid UTF-8 replaced
        QCOMPARE(output->standardError.size(), 2000000);

        const auto inFolder = QCoro::waitFor(CommandRunner::run("/bin/pwd", {}, QStringLiteral("/usr")));
        QCOMPARE(inFolder->standardOutput, "/usr\n");
        const auto argumentsAsTheyAre = QCoro::waitFor(CommandRunner::run("/bin/echo", {"$HOME", "a b", "*"}));
        QCOMPARE(argumentsAsTheyAre->standardOutput, "$HOME a b *\n");
    }

    // A child that has not ended by its deadline is told to end with everything it started, killed
    // when it ignores that, and the run fails with the time it had. Children read /dev/null.
    void deadlineEndsTheWholeGroup()
    {
        TestHome home;
        const QString started = home.filePath("started");
        const auto output = QCoro::waitFor(CommandRunner::run(
            "/bin/sh", {"-c", "sleep 1000 & echo $! >" + started + "; trap '' TERM; wait"}, std::nullopt, std::chrono::milliseconds(1500)));
        QVERIFY(!output);
        QCOMPARE(output.error(), "sh didn't answer within 1.5 seconds");
        QFile file(started);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pid = file.readAll().trimmed();
        const auto gone = [&pid] {
            QFile stat("/proc/" + pid + "/stat");
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        };
        QTRY_VERIFY(gone());
        QCOMPARE(CommandRunner::timeoutText("/usr/bin/tmux", std::chrono::seconds(5)), "tmux didn't answer within 5 seconds");

        const auto input = QCoro::waitFor(CommandRunner::run("/bin/sh", {"-c", "readlink /proc/self/fd/0"}));
        QCOMPARE(input->standardOutput, "/dev/null\n");
    }

    // Stopping ends every run under way with everything it started, its caller resumes with the
    // reason at once, and allEnded says when none is left; a run started later is not touched.
    void endAllEndsTheRunsUnderWay()
    {
        TestHome home;
        const QString started = home.filePath("started");
        std::optional<std::expected<CommandRunner::Output, QString>> result;
        runInto(result, "sleep 1000 & echo $! >" + started + "; wait");
        QTRY_VERIFY(QFile(started).size() > 0);
        CommandRunner::endAll();
        QTRY_VERIFY(result.has_value());
        QCOMPARE(result->error(), "sh was ended: the agent is stopping");
        QFile file(started);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pid = file.readAll().trimmed();
        QTRY_VERIFY(!QFile::exists("/proc/" + pid + "/stat") || [&] {
            QFile stat("/proc/" + pid + "/stat");
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
        }());
        QCoro::waitFor(CommandRunner::allEnded(std::chrono::minutes(1)));

        const auto later = QCoro::waitFor(CommandRunner::run("/bin/sh", {"-c", "echo still"}));
        QCOMPARE(later->standardOutput, "still\n");
    }

    // The agent raises its descriptor limit; the tools it runs and its terminals' children get back
    // the one it started with.
    void childrenGetTheFirstDescriptorLimit()
    {
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 512)
            QSKIP("the hard limit leaves nothing to raise");
        limit.rlim_cur = 512;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        DescriptorLimit::raise();
        const auto tool = QCoro::waitFor(CommandRunner::run("/bin/sh", {"-c", "ulimit -n"}));
        QCOMPARE(tool->standardOutput, "512\n");

        QByteArray said;
        bool ended = false;
        const auto process = PtyProcess::create({
            .dataReceived = [&](QByteArray bytes) { QMetaObject::invokeMethod(this, [&, bytes] { said += bytes; }); },
            .terminated = [&](std::optional<std::int32_t>) { QMetaObject::invokeMethod(this, [&] { ended = true; }); },
            .windowSize = nullptr,
            .inputWaiting = nullptr,
        });
        QVERIFY(process->start("/bin/sh", {"-c", "ulimit -n"}, {}, std::nullopt, "/"));
        QTRY_VERIFY(ended);
        QCOMPARE(said.trimmed(), "512");
    }

    void launchFailure()
    {
        const auto output = QCoro::waitFor(CommandRunner::run("/nonexistent/tool", {}));
        QVERIFY(!output);
        QVERIFY(!output.error().isEmpty());
    }

    // Without a tmux server the list is empty, not an error; sessionName of an unknown pane is nothing.
    void tmuxWithoutServer()
    {
        TestHome home;
        qputenv("TMUX_TMPDIR", home.path().toUtf8());
        const auto sessions = QCoro::waitFor(Tmux::listSessions());
        QVERIFY(sessions);
        QVERIFY(sessions->empty());
        QCOMPARE(QCoro::waitFor(Tmux::sessionName("%1")).value(), std::nullopt);
        const auto failed = QCoro::waitFor(Tmux::focusPane("%1"));
        QVERIFY(!failed);
        // tmux's own words ("no server running…" or "error connecting to…"), trimmed.
        const QString said = failed.error().description();
        QVERIFY2(said.contains(home.path()) && said == said.trimmed(), qPrintable(said));
        QVERIFY(QCoro::waitFor(Tmux::sendKeys("%1", "", false))); // nothing to do, nothing run

        QCOMPARE(Tmux::Failure{Tmux::Failure::notInstalled{}}.description(),
                 "tmux isn't installed. Install it with apt: sudo apt install tmux");
    }
};

QTEST_GUILESS_MAIN(tst_CommandRunner)
#include "tst_CommandRunner.moc"
