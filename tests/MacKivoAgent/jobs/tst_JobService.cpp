// The job service in a real agent model with a phone on loopback TLS. The build tools are small
// shell scripts in their stead that replay recorded xcodebuild and simctl output and write down how
// they were called.
#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/platform/DescriptorLimit.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "support/JobsHarness.h"

#include "KivoWire/jobs/BuildLogParser.h"

#include <QFile>
#include <QSettings>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace JobsTest;

namespace {

QString fixture(const QString& name) { return QStringLiteral(NIMBREL_FIXTURES) + "/jobs/" + name; }

// Set in the environment of this test run again as an agent with a build that never ends (see main).
constexpr const char* holdBuildVariable = "JOBS_TEST_HOLD_BUILD";

void writeTool(const QString& path, const QByteArray& body)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The agent of killedAgentLeavesNoBuildBehind: runs a build that starts a sleep and writes its
// process id to `folder`/sleep.pid, then waits to be killed.
int holdBuild(const QString& folder)
{
    Jobs j;
    writeTool(j.tools.path("xcodebuild"), "sleep 300 &\necho $! >'" + folder.toUtf8() + "/sleep.pid.new'\nmv '" + folder.toUtf8()
                                              + "/sleep.pid.new' '" + folder.toUtf8() + "/sleep.pid'\nwait");
    if (!j.agent->connect())
        return 1;
    const BuildPreset preset{QUuid::createUuid(), "Orbit", j.orbit().toStdString() + "/Orbit.xcodeproj", "Orbit", "platform=macOS"};
    j.save(preset);
    j.send(JobMessage::run{preset.id, JobAction::build});
    for (;;)
        QTest::qWait(1000);
}

// Whether the phone has heard nothing but the answer to a request sent now: its presets.
bool answersNothingElse(Jobs& j)
{
    j.send(JobMessage::listPresets{});
    return QTest::qWaitFor([&] { return !j.messages().empty(); }, 10000) && j.messages().size() == 1
        && std::holds_alternative<JobMessage::presets>(j.messages()[0].value);
}

// Stored presets, as the settings hold them.
QByteArray storedPresets() { return QSettings(Paths::settingsFile(), QSettings::IniFormat).value("buildPresets").toByteArray(); }
void storePresets(const QByteArray& json) { QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("buildPresets", json); }

} // namespace

class tst_JobService : public QObject {
    Q_OBJECT

private slots:
    // Presets: a save with a known id replaces, the list is sorted by name regardless of case,
    // deleting an unknown id changes nothing, and the list outlives the service.
    void presetsAreKeptSortedAndStored()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        j.send(JobMessage::listPresets{});
        QTRY_COMPARE(j.all<JobMessage::presets>().size(), 1u);
        QVERIFY(j.all<JobMessage::presets>()[0]._0.empty());

        BuildPreset beta = j.save("beta");
        const BuildPreset alpha = j.save("Alpha");
        beta.scheme = "OrbitWidgets";
        j.send(JobMessage::savePreset{beta});
        QTRY_COMPARE(j.all<JobMessage::presets>().size(), 4u);
        const std::vector<BuildPreset> both{alpha, beta};
        QCOMPARE(j.all<JobMessage::presets>().back()._0, both);

        j.send(JobMessage::deletePreset{QUuid::createUuid()});
        QTRY_COMPARE(j.all<JobMessage::presets>().size(), 5u);
        QCOMPARE(j.all<JobMessage::presets>().back()._0, both);

        // A new preset with the name of another replaces it, and keeps its id: a name is one preset.
        BuildPreset again = j.save(BuildPreset{QUuid::createUuid(), "beta", beta.projectPath, "Again", beta.destination});
        again.id = beta.id;
        QCOMPARE(j.all<JobMessage::presets>().back()._0, (std::vector<BuildPreset>{alpha, again}));
        j.save(beta);

        // A new service (the agent started again) reads them back.
        QCOMPARE(JobService().presets(), both);
        j.send(JobMessage::deletePreset{alpha.id});
        QTRY_COMPARE(j.all<JobMessage::presets>().size(), 8u);
        QCOMPARE(JobService().presets(), std::vector<BuildPreset>{beta});

        // Stored bytes that are not a preset list read as none.
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("buildPresets", QByteArray("[{\"id\":1}]"));
        QVERIFY(JobService().presets().empty());
    }

    // xcodebuild's arguments and working folder for each action and kind of project.
    void commandLines_data()
    {
        QTest::addColumn<QString>("project");
        QTest::addColumn<JobAction>("action");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("folder");
        const QString project = "%1/Orbit/Orbit.xcodeproj";
        QTest::newRow("build") << project << JobAction::build
                               << QStringList{"-project", project, "-scheme", "Orbit", "-destination", "platform=macOS", "build"} << "%1/Orbit";
        QTest::newRow("test") << project << JobAction::test
                              << QStringList{"-project", project, "-scheme", "Orbit", "-destination", "platform=macOS", "test"} << "%1/Orbit";
        QTest::newRow("clean") << project << JobAction::clean << QStringList{"-project", project, "-scheme", "Orbit", "clean"} << "%1/Orbit";
        QTest::newRow("workspace") << "%1/Orbit/Orbit.xcworkspace" << JobAction::build
                                   << QStringList{"-workspace", "%1/Orbit/Orbit.xcworkspace", "-scheme", "Orbit", "-destination", "platform=macOS", "build"}
                                   << "%1/Orbit";
        QTest::newRow("package") << "%1/Orbit" << JobAction::test
                                 << QStringList{"-scheme", "Orbit", "-destination", "platform=macOS", "test"} << "%1/Orbit";
    }
    void commandLines()
    {
        QFETCH(QString, project);
        QFETCH(JobAction, action);
        QFETCH(QStringList, arguments);
        QFETCH(QString, folder);
        Jobs j;
        j.tools.write("xcodebuild", "exit 0");
        QVERIFY(j.agent->connect());
        const BuildPreset preset = j.save("Orbit", project.arg(j.tools.dir.path()).toStdString());
        const auto finished = j.run(preset, action);
        QVERIFY2(finished.success, finished.summary.c_str());
        const QString verb = action == JobAction::clean ? "Clean" : action == JobAction::test ? "Test" : "Build";
        QVERIFY(matches(finished.summary, (verb + " succeeded in [0-9]+s").toUtf8()));
        for (QString& argument : arguments)
            argument.replace("%1", j.tools.dir.path());
        QCOMPARE(j.tools.calls("xcodebuild"), QList<QStringList>{arguments});
        QCOMPARE(read(j.tools.path("xcodebuild.pwd")).trimmed(), folder.arg(j.tools.dir.path()).toUtf8());
        QVERIFY(j.agent->log->lines.contains("Phone: " + verb.toLower() + " Orbit"));
    }

    // A failing build: started first; each issue before the batch holding its line; every
    // non-blank line of both output streams in order; the failed summary, and no reason without an
    // xcodebuild error line.
    void failingBuildStreamsIssuesAndOutput()
    {
        Jobs j;
        j.tools.write("xcodebuild", "cat '" + fixture("xcodebuild-build-failed.log").toUtf8() + "'\necho 'to standard error' >&2\nexit 65");
        QVERIFY(j.agent->connect());
        const BuildPreset preset = j.save("Orbit");
        const auto finished = j.run(preset, JobAction::build);
        QVERIFY(!finished.success);
        QVERIFY(matches(finished.summary, "Build failed in [0-9]+s"));

        std::vector<std::string> expected;
        for (const QByteArray& line : read(fixture("xcodebuild-build-failed.log")).split('\n'))
            if (!line.isEmpty())
                expected.push_back(line.toStdString());
        expected.push_back("to standard error");
        QCOMPARE(j.outputLines(), expected);

        const auto messages = j.messages();
        QVERIFY(std::holds_alternative<JobMessage::presets>(messages[0].value));
        QVERIFY(std::holds_alternative<JobMessage::started>(messages[1].value));
        QVERIFY(std::holds_alternative<JobMessage::finished>(messages.back().value)); // no reason follows
        std::vector<BuildIssue> issuesSoFar, allIssues;
        for (const JobMessage& message : messages) {
            if (const auto* issue = std::get_if<JobMessage::issue>(&message.value)) {
                issuesSoFar.push_back(issue->_0);
                allIssues.push_back(issue->_0);
            }
            if (const auto* batch = std::get_if<JobMessage::output>(&message.value))
                for (const std::string& line : batch->_0)
                    if (const auto issue = BuildLogParser::parse(line)) {
                        const auto found = std::find(issuesSoFar.begin(), issuesSoFar.end(), *issue);
                        QVERIFY2(found != issuesSoFar.end(), line.c_str());
                        issuesSoFar.erase(found);
                    }
        }
        QCOMPARE(allIssues.size(), 3u); // two warnings and an error; the note and the relative path are none
        QCOMPARE(allIssues[1], (BuildIssue{"/Users/ada/dev/Orbit/Orbit/OrbitModel.swift", 27, 20, BuildIssue::Severity::error,
                                           "cannot convert value of type 'String' to expected argument type 'Int'"}));
        QCOMPARE(allIssues[2].column, std::nullopt);
    }

    // The first xcodebuild error line is the reason, sent after the result.
    void failureReasonFollowsTheResult()
    {
        Jobs j;
        j.tools.write("xcodebuild", "cat '" + fixture("xcodebuild-no-scheme.log").toUtf8() + "'\nexit 65");
        QVERIFY(j.agent->connect());
        const auto finished = j.run(j.save("Orbit"), JobAction::test);
        QVERIFY(matches(finished.summary, "Test failed in [0-9]+s"));
        QTRY_VERIFY(std::holds_alternative<JobMessage::failed>(j.messages().back().value));
        QCOMPARE(j.all<JobMessage::failed>(), std::vector<JobMessage::failed>{{std::string(BuildLogParser::schemeAdvice)}});
    }

    // Output cut anywhere (even inside a character) is joined; blank lines never go out; a last
    // line without a line feed arrives when the tool ends; lines that come within the window go as
    // one batch.
    void outputIsJoinedAndBatched()
    {
        Jobs j;
        j.tools.write("xcodebuild", "printf 'comp'; sleep 0.05; printf 'iling caf\\303'; sleep 0.05; printf '\\251\\n\\n\\n'\n"
                                    "printf 'second\\nthird\\n' >&2\nsleep 0.8\nprintf 'last \\377 line'");
        QVERIFY(j.agent->connect());
        const auto finished = j.run(j.save("Orbit"), JobAction::build);
        QVERIFY2(finished.success, finished.summary.c_str());
        const auto batches = j.all<JobMessage::output>();
        QCOMPARE(batches.size(), 2u);
        QCOMPARE(batches[0]._0, (std::vector<std::string>{"compiling café", "second", "third"}));
        QCOMPARE(batches[1]._0, (std::vector<std::string>{"last \xEF\xBF\xBD line"}));
    }

    // A tool that prints megabytes within one window: every line arrives, in order, in messages small
    // enough for the phone to take (one frame holds at most 16 MiB).
    void floodsAreSplitIntoMessagesThatFit()
    {
        Jobs j;
        j.tools.write("xcodebuild", "awk 'BEGIN { for (i = 0; i < 3000; i++) printf \"line %06d %01000d\\n\", i, 0 }'");
        QVERIFY(j.agent->connect());
        const auto finished = j.run(j.save("Orbit"), JobAction::build);
        QVERIFY2(finished.success, finished.summary.c_str());
        const auto lines = j.outputLines();
        QCOMPARE(lines.size(), 3000u);
        for (std::size_t i = 0; i < lines.size(); i += 499)
            QCOMPARE(lines[i].substr(0, 11), QString("line %1").arg(i, 6, 10, QChar('0')).toStdString());
        QVERIFY(j.all<JobMessage::output>().size() >= 6);
        for (const Frame& frame : j.agent->frames(Channel::jobs))
            QVERIFY(frame.payload.size() <= qsizetype(JobService::maxOutputBytes));
    }

    // Cancel ends the tool and what it started; the job reports "Stopped". A second run meanwhile
    // is refused, and so is a preset that no longer exists.
    void cancelStopsTheWholeBuild()
    {
        Jobs j;
        j.tools.write("xcodebuild", "sleep 300 &\necho $! >\"$0.child\"\necho compiling\nsleep 300");
        QVERIFY(j.agent->connect());
        const BuildPreset preset = j.save("Orbit");
        j.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_VERIFY(QFile::exists(j.tools.path("xcodebuild.child")) && j.outputLines().size() == 1);
        const pid_t child = read(j.tools.path("xcodebuild.child")).trimmed().toInt();
        QVERIFY(running(child));

        j.send(JobMessage::run{preset.id, JobAction::clean});
        j.send(JobMessage::run{QUuid::createUuid(), JobAction::build});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 2u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "A job is already running. Stop it first.");
        QCOMPARE(j.all<JobMessage::failed>()[1]._0, "That preset no longer exists.");

        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::finished>().size(), 1u);
        QVERIFY(!j.all<JobMessage::finished>()[0].success);
        QVERIFY(matches(j.all<JobMessage::finished>()[0].summary, "Stopped in [0-9]+s"));
        QTRY_VERIFY(!running(child));
        QCOMPARE(j.all<JobMessage::started>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>().size(), 2u);
    }

    // A phone that goes mid-build hears nothing more of it when it comes back, and a new run is
    // refused until the build ends; the run after that is accepted.
    void phoneGoneMidBuild()
    {
        Jobs j;
        j.tools.write("xcodebuild", "echo before\n[ -e \"$0.go\" ] || sleep 1.5\necho after\nexit 0");
        QVERIFY(j.agent->connect());
        const BuildPreset preset = j.save("Orbit");
        j.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_COMPARE(j.outputLines().size(), 1u);

        j.agent->phone.connection->close();
        QTRY_VERIFY(j.agent->model->server().connected().empty());
        QVERIFY(j.agent->connect());
        j.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "A job is already running. Stop it first.");
        QTRY_VERIFY_WITH_TIMEOUT(!j.service->isRunning(), 10000);
        // Ended, the job has said all it will: the rest went nowhere, and the next answer is the
        // next request's.
        j.send(JobMessage::listPresets{});
        QTRY_COMPARE(j.messages().size(), 2u);
        QVERIFY(std::holds_alternative<JobMessage::presets>(j.messages()[1].value));

        QFile(j.tools.path("xcodebuild.go")).open(QIODevice::WriteOnly);
        QVERIFY(matches(j.run(preset, JobAction::build).summary, "Build succeeded in [0-9]+s"));
        QCOMPARE(j.outputLines(), (std::vector<std::string>{"before", "after"}));
    }

    // Without the tool (as on every Linux machine): the launch failure as the job's output, then the
    // failed summary.
    void missingToolIsALaunchFailure()
    {
        Jobs j(BuildTools{});
        QVERIFY(!QFile::exists(BuildTools{}.xcodebuild));
        QVERIFY(j.agent->connect());
        const auto finished = j.run(j.save("Orbit"), JobAction::clean);
        QVERIFY(matches(finished.summary, "Clean failed in [0-9]+s"));
        QVERIFY(!finished.success);
        const auto lines = j.outputLines();
        QCOMPARE(lines.size(), 1u);
        QVERIFY2(lines[0].starts_with("Couldn't start /usr/bin/xcodebuild: ") && lines[0].size() > 36, lines[0].c_str());
        QCOMPARE(j.all<JobMessage::failed>().size(), 0u);
    }

    // The run action: after the build, the app from the build settings is installed and launched in
    // the named simulator, or opened on this computer.
    void runLaunchesTheApp_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("xcrun");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QList<QStringList>>("xcrunCalls");
        QTest::addColumn<QList<QStringList>>("openCalls");
        const QByteArray recorded = "cat '" + fixture("showBuildSettings.json").toUtf8() + "'";
        const QString simulator = "platform=iOS Simulator,name=iPhone 18 Pro,OS=18.2";
        const QString app = "/Users/ada/Library/Developer/Xcode/DerivedData/Orbit-abc/Build/Products/Debug-iphonesimulator/Orbit.app";
        const QStringList boot{"simctl", "boot", "iPhone 18 Pro"};
        const QStringList install{"simctl", "install", "iPhone 18 Pro", app};
        const QStringList launch{"simctl", "launch", "--terminate-running-process", "iPhone 18 Pro", "dev.ada.Orbit"};
        QTest::newRow("simulator") << simulator << recorded << QByteArray("exit 0") << true << "Running iPhone 18 Pro"
                                   << QList<QStringList>{boot, install, launch} << QList<QStringList>{QStringList{"-a", "Simulator"}};
        QTest::newRow("mac") << "platform=macOS" << recorded << QByteArray("exit 0") << true << "Opened Orbit.app"
                             << QList<QStringList>{} << QList<QStringList>{QStringList{app}};
        QTest::newRow("simctl fails")
            << simulator << recorded
            << QByteArray("case \"$2\" in install) printf '  An error was encountered processing the command (domain=NSPOSIXErrorDomain, code=2):\\nNo such file  \\n' >&2; exit 2;; esac")
            << false << "Built, but launching failed: An error was encountered processing the command (domain=NSPOSIXErrorDomain, code=2):\nNo such file"
            << QList<QStringList>{boot, install} << QList<QStringList>{QStringList{"-a", "Simulator"}};
        QTest::newRow("boot fails, launch fails") << simulator << recorded
                                                  << QByteArray("case \"$2\" in boot) exit 149;; launch) echo 'Simulator not booted' >&2; exit 1;; esac")
                                                  << false << "Built, but launching failed: Simulator not booted"
                                                  << QList<QStringList>{boot, install, launch} << QList<QStringList>{QStringList{"-a", "Simulator"}};
        const QByteArray framework = "echo '[{\"buildSettings\":{\"WRAPPER_EXTENSION\":\"framework\",\"TARGET_BUILD_DIR\":\"/b\",\"FULL_PRODUCT_NAME\":\"K.framework\"}}]'";
        QTest::newRow("no app target") << "platform=macOS" << framework << QByteArray("exit 0") << false
                                       << "Built, but couldn't find the app to launch." << QList<QStringList>{} << QList<QStringList>{};
        QTest::newRow("settings not JSON") << "platform=macOS" << QByteArray("echo 'Build settings for action build'") << QByteArray("exit 0")
                                           << false << "Built, but couldn't find the app to launch." << QList<QStringList>{} << QList<QStringList>{};
        const QByteArray noBundleID = "echo '[{\"buildSettings\":{\"WRAPPER_EXTENSION\":\"app\",\"TARGET_BUILD_DIR\":\"/b\",\"FULL_PRODUCT_NAME\":\"Orbit.app\"}}]'";
        QTest::newRow("simulator app without bundle id") << simulator << noBundleID << QByteArray("exit 0") << false
                                                         << "Built, but couldn't find the app to launch." << QList<QStringList>{} << QList<QStringList>{};
    }
    void runLaunchesTheApp()
    {
        QFETCH(QString, destination);
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, xcrun);
        QFETCH(bool, success);
        QFETCH(QString, summary);
        QFETCH(QList<QStringList>, xcrunCalls);
        QFETCH(QList<QStringList>, openCalls);
        Jobs j;
        j.tools.write("xcodebuild", "case \" $* \" in *' -showBuildSettings '*) " + settings + ";; esac\nexit 0");
        j.tools.write("xcrun", xcrun);
        j.tools.write("open", "exit 1");
        QVERIFY(j.agent->connect());
        const BuildPreset preset = j.save("Orbit", {}, destination.toStdString());
        const auto finished = j.run(preset, JobAction::run);
        QCOMPARE(finished.success, success);
        QVERIFY2(matches(finished.summary, QRegularExpression::escape(summary).toUtf8() + " in [0-9]+s"), finished.summary.c_str());
        const QStringList build{"-project", j.orbit() + "/Orbit.xcodeproj", "-scheme", "Orbit", "-destination", destination};
        QCOMPARE(j.tools.calls("xcodebuild"), (QList<QStringList>{build + QStringList{"build"}, build + QStringList{"-showBuildSettings", "-json"}}));
        QCOMPARE(j.tools.calls("xcrun"), xcrunCalls);
        QCOMPARE(j.tools.calls("open"), openCalls);
        QCOMPARE(j.all<JobMessage::failed>().size(), 0u);
    }

    // Schemes and destinations answer one request; a tool that cannot start or answers nonsense.
    void schemesAndDestinations()
    {
        Jobs j;
        j.tools.write("xcodebuild", "cat '" + fixture("xcodebuild-list.json").toUtf8() + "'\nexit 66");
        j.tools.write("xcrun", "cat '" + fixture("simctl-devices.json").toUtf8() + "'");
        QVERIFY(j.agent->connect());
        const std::string workspace = j.orbit().toStdString() + "/Orbit.xcworkspace";
        j.send(JobMessage::listSchemes{workspace});
        QTRY_COMPARE(j.messages().size(), 2u);
        QCOMPARE(j.all<JobMessage::schemes_>(), (std::vector<JobMessage::schemes_>{{workspace, {"Orbit", "OrbitWidgets", "Orbit UI Tests"}}}));
        QCOMPARE(j.all<JobMessage::destinations>()[0]._0,
                 (std::vector<std::string>{"platform=iOS Simulator,name=iPhone 18 Pro,OS=18.2",
                                           "platform=iOS Simulator,name=iPad Air 11-inch (M2),OS=17.5", "platform=macOS"}));
        QCOMPARE(j.tools.calls("xcodebuild"), (QList<QStringList>{QStringList{"-workspace", QString::fromStdString(workspace), "-list", "-json"}}));
        QCOMPARE(j.tools.calls("xcrun"), (QList<QStringList>{QStringList{"simctl", "list", "devices", "available", "-j"}}));

        // Not JSON: the parser's reason; the simulator list unreadable: macOS alone.
        j.tools.write("xcodebuild", "echo 'Information about project \"Orbit\":'");
        j.tools.write("xcrun", "echo 'xcrun: error: unable to find utility \"simctl\"' >&2; exit 72");
        j.send(JobMessage::listSchemes{j.orbit().toStdString()});
        QTRY_COMPARE(j.messages().size(), 4u);
        QCOMPARE(j.all<JobMessage::failed>().size(), 1u);
        QVERIFY(j.all<JobMessage::failed>()[0]._0.starts_with("Couldn't list schemes: "));
        QVERIFY(j.all<JobMessage::failed>()[0]._0.size() > 24);
        QCOMPARE(j.all<JobMessage::destinations>()[1]._0, std::vector<std::string>{"platform=macOS"});
    }

    void missingToolsForSchemes()
    {
        Jobs j(BuildTools{});
        QVERIFY(j.agent->connect());
        const std::string project = j.orbit().toStdString() + "/Orbit.xcodeproj";
        j.send(JobMessage::listSchemes{project});
        QTRY_COMPARE(j.messages().size(), 1u);
        QVERIFY(j.all<JobMessage::failed>()[0]._0.starts_with("Couldn't list schemes: "));
        // And no destinations, ever: the listing after it (listings take turns) answers next.
        j.send(JobMessage::listSchemes{project});
        QTRY_COMPARE(j.messages().size(), 2u);
        QCOMPARE(j.all<JobMessage::failed>().size(), 2u);
    }

    // Opening a file at a line runs the editor tool and answers nothing.
    void openInXcodeRunsTheEditor()
    {
        Jobs j;
        j.tools.write("xed", "exit 1");
        QVERIFY(j.agent->connect());
        j.send(JobMessage::openInXcode{"/work/Orbit/Orbit/ContentView.swift", 42});
        QTRY_COMPARE(j.tools.calls("xed"), (QList<QStringList>{QStringList{"--line", "42", "/work/Orbit/Orbit/ContentView.swift"}}));
        QVERIFY(answersNothingElse(j));
    }

    // Without xed: the user's editor command, its words filled in and never given to a shell;
    // else $EDITOR in a terminal window on a desktop.
    void openInXcodeUsesTheUsersEditor()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        const std::string file = "/work/odd name $(touch gotcha); x.c";
        j.tools.write("terminal", "exit 0");
        const QString localBin = j.agent->home.filePath(".local/bin");
        QVERIFY(QDir().mkpath(localBin));
        QVERIFY(QFile::link(j.tools.path("terminal"), localBin + "/x-terminal-emulator"));
        qputenv("DISPLAY", ":99");
        qputenv("EDITOR", "vim -p");
        if (CommandRunner::findTool("x-terminal-emulator"))
            QWARN("a real terminal emulator is installed: its part is not checked");
        else {
            j.send(JobMessage::openInXcode{file, 7});
            QTRY_COMPARE(read(localBin + "/x-terminal-emulator.calls"), "-e|vim|-p|+7|" + QByteArray::fromStdString(file) + "|\n");
        }

        j.tools.write("editor", "exit 0");
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("editorCommand", "'" + j.tools.path("editor") + "' --goto {file}:{line}");
        j.send(JobMessage::openInXcode{file, 42});
        QTRY_COMPARE(j.tools.calls("editor"), (QList<QStringList>{{"--goto", QString::fromStdString(file) + ":42"}}));
        QVERIFY(!QFile::exists(j.tools.path("gotcha")) && !QFile::exists("gotcha"));
        qunsetenv("DISPLAY");
        qunsetenv("EDITOR");
        QVERIFY(answersNothingElse(j));

        // A program by name is found where the user's PATH leads too (a snap's folder, say); one
        // found nowhere is said in the log.
        const QString snaps = j.tools.path("snap/bin");
        QVERIFY(QDir().mkpath(snaps));
        j.tools.write("snap/bin/snapcode", "exit 0");
        const QByteArray path = qgetenv("PATH");
        const auto restore = qScopeGuard([path] { qputenv("PATH", path); });
        qputenv("PATH", path + ":" + QFile::encodeName(snaps));
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("editorCommand", "snapcode --goto {file}:{line}");
        j.send(JobMessage::openInXcode{"/work/a.c", 3});
        QTRY_COMPARE(j.tools.calls("snap/bin/snapcode"), (QList<QStringList>{{"--goto", "/work/a.c:3"}}));
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("editorCommand", "no-such-editor {file}");
        j.send(JobMessage::openInXcode{"/work/a.c", 3});
        QTRY_VERIFY(j.agent->log->lines.contains("Couldn't open a file: the program of the editorCommand setting wasn't found"));
    }

    // A cancel with no job is answered; one from another connection of the phone (the one that
    // started the job has gone) hears which job it stopped and how it ended.
    void cancelFromAnotherConnection()
    {
        Jobs j;
        j.tools.write("xcodebuild", "echo compiling\nexec sleep 300");
        QVERIFY(j.agent->connect());
        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "No job is running.");

        const BuildPreset preset = j.save("Orbit");
        j.send(JobMessage::run{preset.id, JobAction::test});
        QTRY_COMPARE(j.outputLines().size(), 1u);
        j.agent->phone.connection->close();
        QTRY_VERIFY(j.agent->model->server().connected().empty());
        QVERIFY(j.agent->connect());
        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::finished>().size(), 1u);
        QCOMPARE(j.messages().size(), 2u);
        QCOMPARE(j.all<JobMessage::started>(), (std::vector<JobMessage::started>{{preset.id, JobAction::test}}));
        QVERIFY(matches(j.all<JobMessage::finished>()[0].summary, "Stopped in [0-9]+s"));
        QVERIFY(!j.service->isRunning());
    }

    // A stored entry that is not a preset neither hides the others nor is lost when the list is
    // saved again; a stored list that cannot be read at all is never overwritten.
    void presetsThatCannotBeReadAreKept()
    {
        const BuildPreset good{QUuid::createUuid(), "Good", "/work/Orbit/Orbit.xcodeproj", "Orbit", "platform=macOS"};
        const QByteArray broken = R"({"id":"00000000-0000-0000-0000-000000000001","name":"Broken","projectPath":"/p","scheme":null,"destination":"d"})";
        {
            Jobs j({}, {}, "[" + *encodeJSON(good) + "," + broken + "]");
            QCOMPARE(j.service->presets(), std::vector<BuildPreset>{good});
            QVERIFY(j.agent->connect());
            const BuildPreset added = j.save("Added");
            QCOMPARE(j.all<JobMessage::presets>().back()._0, (std::vector<BuildPreset>{added, good}));
            const QByteArray stored = storedPresets();
            QVERIFY2(stored.contains(R"("name":"Broken")") && stored.contains(R"("scheme":null)"), stored.constData());
            QCOMPARE(JobService().presets(), (std::vector<BuildPreset>{added, good}));
        }

        // Not a list at all: nothing is written over it.
        Jobs j({}, {}, QByteArray("[{\"id\": "));
        QVERIFY(j.service->presets().empty());
        QVERIFY(j.agent->connect());
        j.save("New");
        QVERIFY(storedPresets().isEmpty());
    }

    // Texts beyond their limits and a preset beyond the most there may be are refused with a reason,
    // and nothing is stored; stored presets beyond the limits are not sent.
    void presetsHaveLimits_data()
    {
        QTest::addColumn<int>("field"); // 0 name, 1 project path, 2 scheme, 3 destination
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("reason"); // empty: accepted
        const auto limit = [](std::size_t bytes) { return int(bytes); };
        QTest::newRow("name at the limit") << 0 << limit(JobService::maxPresetNameBytes) << "";
        QTest::newRow("name over") << 0 << limit(JobService::maxPresetNameBytes) + 1 << "The preset's name is too long (at most 256 bytes).";
        // (Of the right length, a path of no folder: the next check's answer.)
        QTest::newRow("path at the limit") << 1 << limit(JobService::maxPresetPathBytes) << "The folder ";
        QTest::newRow("path over") << 1 << limit(JobService::maxPresetPathBytes) + 1 << "The preset's project path is too long (at most 4096 bytes).";
        QTest::newRow("scheme over") << 2 << limit(JobService::maxPresetSchemeBytes) + 1 << "The preset's scheme is too long (at most 1024 bytes).";
        QTest::newRow("destination over") << 3 << 2 * 1024 * 1024 << "The preset's destination is too long (at most 1024 bytes).";
    }
    void presetsHaveLimits()
    {
        QFETCH(int, field);
        QFETCH(int, bytes);
        QFETCH(QString, reason);
        Jobs j;
        QVERIFY(j.agent->connect());
        BuildPreset preset{QUuid::createUuid(), "Orbit", j.orbit().toStdString() + "/Orbit.xcodeproj", "Orbit", "platform=macOS"};
        std::string& text = field == 0 ? preset.name : field == 1 ? preset.projectPath : field == 2 ? preset.scheme : preset.destination;
        text = std::string(std::size_t(bytes), 'x');
        j.send(JobMessage::savePreset{preset});
        if (reason.isEmpty()) {
            QTRY_COMPARE(j.all<JobMessage::presets>().size(), 1u);
            QCOMPARE(JobService().presets(), std::vector<BuildPreset>{preset});
            return;
        }
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        if (reason == "The folder ") {
            QVERIFY(j.all<JobMessage::failed>()[0]._0.starts_with("The folder "));
            return;
        }
        QCOMPARE(QString::fromStdString(j.all<JobMessage::failed>()[0]._0), reason);
        QVERIFY(j.all<JobMessage::presets>().empty());
        QVERIFY(JobService().presets().empty());

        // Stored beyond the limits (by an agent that had none): not read, not sent.
        storePresets("[" + *encodeJSON(preset) + "]");
        QVERIFY(JobService().presets().empty());
    }

    void presetsHaveAMostThereMayBe()
    {
        // (A Swift package: its scheme is not checked here.)
        QTemporaryDir package;
        QFile(package.filePath("Package.swift")).open(QIODevice::WriteOnly);
        const std::string path = package.path().toStdString();
        QByteArray list = "[";
        for (std::size_t i = 0; i < JobService::maxPresets; ++i)
            list += (i ? "," : "") + *encodeJSON(BuildPreset{QUuid::createUuid(), "P" + std::to_string(i), path, "s", "d"});
        Jobs j({}, {}, list + "]");
        QCOMPARE(j.service->presets().size(), JobService::maxPresets);
        QVERIFY(j.agent->connect());
        j.send(JobMessage::savePreset{BuildPreset{QUuid::createUuid(), "One more", path, "s", "d"}});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "There are already 500 presets. Delete one first.");
        // Changing one that exists is no new one.
        BuildPreset changed = j.service->presets().front();
        changed.scheme = "t";
        j.save(changed);
        QCOMPARE(JobService().presets().size(), JobService::maxPresets);
    }

    // Whatever file the phone names, the editor never reads it as an option: a relative path starts
    // with "./"; an absolute one is its own word already.
    void openInXcodeNeverPassesAnOption_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("passed");
        QTest::newRow("absolute") << "/work/-x.c" << "/work/-x.c";
        QTest::newRow("option") << "-c" << "./-c";
        QTest::newRow("vim command") << "+!touch gotcha" << "./+!touch gotcha";
        QTest::newRow("relative") << "src/main.c" << "./src/main.c";
    }
    void openInXcodeNeverPassesAnOption()
    {
        QFETCH(QString, file);
        QFETCH(QString, passed);
        Jobs j;
        j.tools.write("xed", "exit 0");
        QVERIFY(j.agent->connect());
        j.send(JobMessage::openInXcode{file.toStdString(), 3});
        QTRY_COMPARE(j.tools.calls("xed"), (QList<QStringList>{{"--line", "3", passed}}));

        j.tools.write("editor", "exit 0");
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("editorCommand", "'" + j.tools.path("editor") + "' --goto {file}:{line}");
        j.send(JobMessage::openInXcode{file.toStdString(), 4});
        QTRY_COMPARE(j.tools.calls("editor"), (QList<QStringList>{{"--goto", passed + ":4"}}));

        // A terminal editor in a terminal window.
        QSettings(Paths::settingsFile(), QSettings::IniFormat).remove("editorCommand");
        QFile::remove(j.tools.path("xed"));
        if (CommandRunner::findTool("x-terminal-emulator"))
            QSKIP("a real terminal emulator is installed: its part is not checked");
        j.tools.write("terminal", "exit 0");
        const QString localBin = j.agent->home.filePath(".local/bin");
        QVERIFY(QDir().mkpath(localBin));
        QVERIFY(QFile::link(j.tools.path("terminal"), localBin + "/x-terminal-emulator"));
        qputenv("DISPLAY", ":99");
        qputenv("EDITOR", "vim");
        j.send(JobMessage::openInXcode{file.toStdString(), 5});
        QTRY_COMPARE(read(localBin + "/x-terminal-emulator.calls"), "-e|vim|+5|" + passed.toUtf8() + "|\n");
        qunsetenv("DISPLAY");
        qunsetenv("EDITOR");
    }

    // A 20 MB line reaches the phone as pieces of at most 64 KiB, cut between characters, and the
    // job's result follows.
    void longLinesGoInPieces()
    {
        Jobs j;
        j.tools.write("xcodebuild", "head -c 20000000 /dev/zero | tr '\\0' a\necho\nprintf '\\342\\202\\254%.0s' $(seq 30000)\necho\necho done");
        QVERIFY(j.agent->connect());
        const auto finished = j.run(j.save("Orbit"), JobAction::build);
        QVERIFY2(finished.success, finished.summary.c_str());
        const auto lines = j.outputLines();
        QVERIFY(!lines.empty());
        QCOMPARE(lines.back(), "done");
        std::string joined;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            QVERIFY2(lines[i].size() <= JobService::maxLineBytes, QByteArray::number(qulonglong(lines[i].size())));
            joined += lines[i];
        }
        std::string euros;
        for (int i = 0; i < 30000; ++i)
            euros += "\u20AC";
        QCOMPARE(joined.size(), 20000000 + euros.size());
        QVERIFY(joined.substr(0, 20000000) == std::string(20000000, 'a'));
        QVERIFY(joined.substr(20000000) == euros); // no character was cut in two
    }

    // A phone that stops reading holds the tool up: the agent reads no more while the link holds
    // more than the high-water mark; everything arrives once the phone reads again. A phone that
    // goes lets the tool run on to its end.
    void outputWaitsForThePhone()
    {
        const auto spy = std::make_shared<LinkSpy>();
        Jobs j({}, {spy});
        constexpr int total = 4 * 1024 * 1024;
        j.tools.write("xcodebuild", "rm -f \"$0.done\"\nyes 0123456789abcdef | head -c " + QByteArray::number(total) + "\ntouch \"$0.done\"");
        BarePhone phone;
        QVERIFY(phone.connect(*j.agent));
        phone.write(Frame{Channel::claude, "{}"}.encoded()); // (the spy learns the link)
        const BuildPreset preset{QUuid::createUuid(), "Orbit", j.orbit().toStdString() + "/Orbit.xcodeproj", "Orbit", "platform=macOS"};
        phone.send(JobMessage::savePreset{preset});
        QTRY_VERIFY(spy->link && phone.all<JobMessage::presets>().size() == 1);

        const qint64 bound = JobService::outputHighWater + 2 * JobService::outputChunkBytes;
        qint64 peak = 0;
        const auto sample = [&] { peak = std::max(peak, spy->link ? spy->link->queuedBytes() : 0); };
        phone.stopReading();
        phone.send(JobMessage::run{preset.id, JobAction::build});
        QVERIFY(QTest::qWaitFor([&] { sample(); return j.service->isHoldingOutput(); }, 30000));
        QVERIFY(!QFile::exists(j.tools.path("xcodebuild.done")));
        QVERIFY2(peak <= bound, QByteArray::number(peak));

        phone.readAgain();
        QVERIFY(QTest::qWaitFor([&] { sample(); phone.read(); return !phone.all<JobMessage::finished>().empty(); }, 60000));
        QVERIFY2(peak <= bound, QByteArray::number(peak));
        QVERIFY(phone.all<JobMessage::finished>()[0].success);
        std::size_t lines = 0, bytes = 0;
        for (const auto& batch : phone.all<JobMessage::output>())
            for (const std::string& line : batch._0) {
                ++lines;
                bytes += line.size() + 1;
                QVERIFY(line == "0123456789abcdef" || line == std::string("0123456789abcdef").substr(0, total % 17));
            }
        static_assert(total % 17 != 0);
        QCOMPARE(lines, std::size_t(total / 17 + 1));
        QCOMPARE(bytes, std::size_t(total + 1)); // (the last line, cut short, has no line feed)

        // Again, and the phone goes while the tool is held up: the job runs to its end.
        phone.stopReading();
        phone.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_VERIFY_WITH_TIMEOUT(j.service->isHoldingOutput(), 30000);
        phone.socket->abort();
        QTRY_VERIFY_WITH_TIMEOUT(!j.service->isRunning(), 30000);
        QVERIFY(QFile::exists(j.tools.path("xcodebuild.done")));
    }

    // One discovery per phone: requests while it runs join it; a request after it ends starts another.
    void oneDiscoveryPerPhone()
    {
        Jobs j;
        BarePhone phone;
        QVERIFY(phone.connect(*j.agent));
        QByteArray requests;
        for (int i = 0; i < 20; ++i)
            requests += makeFrame(Channel::jobs, JobMessage{JobMessage::discoverProjects{}})->encoded();
        phone.write(requests); // one write: the agent takes them all before a walk can end
        const auto finals = [&] {
            const auto answers = phone.all<JobMessage::projects>();
            return std::count_if(answers.begin(), answers.end(), [](const auto& a) { return !a.searching; });
        };
        QTRY_COMPARE_WITH_TIMEOUT(finals(), 1, 30000);
        phone.send(JobMessage::discoverProjects{});
        QTRY_COMPARE_WITH_TIMEOUT(finals(), 2, 30000);
        QCOMPARE(phone.all<JobMessage::projects>().size(), 6u);
    }

    // The tools get the descriptor limit the agent started with, not the one it raised for itself.
    void toolsGetTheAgentsFirstDescriptorLimit()
    {
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 512)
            QSKIP("the hard limit leaves nothing to raise");
        limit.rlim_cur = 512; // as a person's shell may have it
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        DescriptorLimit::raise();
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        QVERIFY(limit.rlim_cur > 512);
        Jobs j;
        j.tools.write("xcodebuild", "ulimit -n");
        QVERIFY(j.agent->connect());
        QVERIFY(j.run(j.save("Orbit"), JobAction::build).success);
        QCOMPARE(j.outputLines(), std::vector<std::string>{"512"});
    }

    // An agent killed outright takes its build with it: the group's leader ends the whole group
    // when the agent dies.
    void killedAgentLeavesNoBuildBehind()
    {
        QTemporaryDir folder;
        QProcess agent;
        agent.setProgram(QCoreApplication::applicationFilePath());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(holdBuildVariable, folder.path());
        environment.insert("TMPDIR", folder.path()); // the agent's temporary folders go with this one
        agent.setProcessEnvironment(environment);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start();
        const QString pidFile = folder.filePath("sleep.pid");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
        const pid_t sleeper = read(pidFile).trimmed().toInt();
        QVERIFY(sleeper > 0 && running(sleeper));
        ::kill(pid_t(agent.processId()), SIGKILL);
        // (Generous: the kernel tells the build's leader only once it has taken the killed agent's
        // memory apart, which takes a while for a sanitizer's on a busy machine.)
        QTRY_COMPARE_WITH_TIMEOUT(agent.state(), QProcess::NotRunning, 30000);
        if (!QTest::qWaitFor([&] { return !running(sleeper); }, 30000)) {
            // What is left, for whoever reads the failure.
            QProcess ps;
            ps.start("ps", {"-o", "pid,ppid,pgid,stat,wchan:20,args", "-p", QString::number(sleeper), "--ppid", QString::number(sleeper)});
            ps.waitForFinished(10000);
            QFAIL(qPrintable("the build's sleep outlived the agent:\n" + QString::fromUtf8(ps.readAllStandardOutput())));
        }
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(holdBuildVariable))
        return holdBuild(qEnvironmentVariable(holdBuildVariable));
    tst_JobService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_JobService.moc"
