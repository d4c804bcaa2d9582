// The hook installer on real files in a temporary home, real diff, and the real hook script with
// real nc delivering into a running Claude service.
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/claude/HookInstaller.h"
#include "MacKivoAgent/platform/Paths.h"

#include "KivoWire/claude/ClaudeHookSettings.h"
#include "support/PrivateTmux.h"
#include "support/ServiceHarness.h"
#include "support/TestHome.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QProcess>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace MacKivo;
namespace Installer = MacKivo::HookInstaller;

namespace {

void write(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
}

QByteArray read(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

nlohmann::json settingsNow() { return nlohmann::json::parse(read(Installer::settingsFile()).toStdString()); }

std::expected<Installer::SettingsChange, QString> preview(bool install) { return QCoro::waitFor(Installer::previewChange(install)); }
std::expected<Installer::SettingsChange, QString> apply(bool install) { return QCoro::waitFor(Installer::applyChange(install)); }

unsigned mode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Waits, the event loop running, until the process has ended (at most a minute: a busy machine
// may take its time to start a shell).
bool ended(QProcess& process)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000);
}

nlohmann::json ours() { return {{"type", "command"}, {"command", "\"" + Installer::hookScript().toStdString() + "\""}, {"timeout", 5}}; }

} // namespace

class tst_HookInstaller : public QObject {
    Q_OBJECT

private slots:
    void installIntoMissingFile()
    {
        TestHome home;
        const auto change = apply(true);
        QVERIFY2(change, qPrintable(change.error()));
        QCOMPARE(change->before, QString());
        QVERIFY(!change->isInstalled);
        QVERIFY(change->diff.startsWith("--- settings.json (now)\n+++ settings.json (after)\n"));
        QVERIFY(!QFile::exists(Installer::backupFile()));
        const auto settings = settingsNow();
        QCOMPARE(settings.size(), 1u);
        QCOMPARE(settings["hooks"].size(), 7u);
        for (const auto& event : KivoWire::ClaudeHookSettings::events)
            QVERIFY(settings["hooks"][std::string(event)] == nlohmann::json::array({{{"hooks", {ours()}}}}));
        QVERIFY(read(Installer::settingsFile()).endsWith("}\n"));
        QVERIFY(read(Installer::settingsFile()).contains("/MacKivo/claude-hook")); // slashes as they are
        QCOMPARE(QString::fromUtf8(read(Installer::hookScript())), Installer::hookScriptText());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(Installer::hookScript()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0755u);

        // Again: nothing changes.
        const auto again = preview(true);
        QVERIFY(again->isInstalled);
        QCOMPARE(again->diff, "No changes.");
        QCOMPARE(apply(true)->after, change->after);
    }

    // Other tools' hooks stay, first; removing takes only ours and what it leaves empty.
    void foreignHooksStay()
    {
        TestHome home;
        const nlohmann::json foreign = {{"type", "command"}, {"command", "lint.sh"}};
        write(Installer::settingsFile(), nlohmann::json{{"model", "opus"}, {"hooks", {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {foreign}}}}}}}}.dump().c_str());
        QVERIFY(apply(true));
        QCOMPARE(read(Installer::backupFile()), QByteArray(nlohmann::json{{"model", "opus"}, {"hooks", {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {foreign}}}}}}}}.dump().c_str()));
        auto settings = settingsNow();
        QVERIFY(settings["model"] == "opus");
        QCOMPARE(settings["hooks"]["PreToolUse"].size(), 2u);
        QVERIFY(settings["hooks"]["PreToolUse"][0]["matcher"] == "Bash");

        // A group that also holds ours keeps only the foreign entry.
        settings["hooks"]["Stop"] = nlohmann::json::array({{{"hooks", {foreign, ours()}}}});
        write(Installer::settingsFile(), settings.dump().c_str());
        QVERIFY(preview(false)->isInstalled);
        QVERIFY(apply(false));
        QVERIFY2(settingsNow() == (nlohmann::json{{"model", "opus"},
                                                  {"hooks", {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {foreign}}}}},
                                                             {"Stop", {{{"hooks", {foreign}}}}}}}}),
                 settingsNow().dump().c_str());
        write(Installer::settingsFile(), nlohmann::json{{"hooks", {{"Stop", {{{"hooks", {ours()}}}}}}}}.dump().c_str());
        QVERIFY(apply(false));
        QVERIFY2(settingsNow() == nlohmann::json::object(), settingsNow().dump().c_str());
    }

    void filesThatAreNotSettings_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("array") << QByteArray("[1, 2]") << "~/.claude/settings.json isn't a JSON object.";
        QTest::newRow("not JSON") << QByteArray("{\"a\": ") << "[json.exception.parse_error";
    }
    void filesThatAreNotSettings()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        TestHome home;
        write(Installer::settingsFile(), text);
        const auto change = apply(true);
        QVERIFY(!change);
        QVERIFY2(change.error().startsWith(error), qPrintable(change.error()));
        QCOMPARE(read(Installer::settingsFile()), text); // untouched
    }

    void whiteSpaceOnlyFileIsBackedUp()
    {
        TestHome home;
        write(Installer::settingsFile(), " \n\t\n");
        QVERIFY(!preview(true)->isInstalled);
        QVERIFY(apply(true));
        QCOMPARE(read(Installer::backupFile()), QByteArray(" \n\t\n"));
    }

    // The settings often hold API keys: nothing the installer writes lets another user read them.
    // The comparison's folder and files are the owner's alone (the diff records them while it
    // runs), the backup is as private as the file, and a ~/.claude the installer creates is too.
    void secretsStayPrivate()
    {
        TestHome home;
        const QString runtime = home.filePath("runtime");
        QVERIFY(QDir().mkpath(runtime));
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        const QString diff = home.filePath("diff");
        write(diff, "#!/bin/sh\nstat -c '%a %n' \"$(dirname \"$6\")\" \"$6\" \"$7\" >\"$0.modes\"\nexec /usr/bin/diff \"$@\"\n");
        QVERIFY(QFile::setPermissions(diff, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString text = QCoro::waitFor(Installer::diffText("{\"env\": {\"KEY\": \"sk-1\"}}\n", "{}\n", diff));
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        QVERIFY2(text.contains("-{\"env\": {\"KEY\": \"sk-1\"}}"), qPrintable(text));
        const QStringList modes = QString::fromUtf8(read(diff + ".modes")).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(modes.size(), 3);
        QVERIFY2(modes[0].startsWith("700 " + runtime + "/"), qPrintable(modes[0]));
        QVERIFY2(modes[1].startsWith("600 ") && modes[2].startsWith("600 "), qPrintable(modes.join(", ")));
        QCOMPARE(QDir(runtime).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList()); // gone afterwards

        // The backup takes the private file's mode, even over an older, readable backup.
        write(Installer::settingsFile(), "{\"env\": {\"KEY\": \"sk-1\"}}\n");
        QVERIFY(QFile::setPermissions(Installer::settingsFile(), QFile::ReadOwner | QFile::WriteOwner));
        write(Installer::backupFile(), "{}");
        QVERIFY(QFile::setPermissions(Installer::backupFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(apply(true));
        QCOMPARE(mode(Installer::backupFile()), 0600u);
        QCOMPARE(read(Installer::backupFile()), QByteArray("{\"env\": {\"KEY\": \"sk-1\"}}\n"));
        QCOMPARE(mode(Installer::settingsFile()), 0600u);

        // A readable file's backup stays readable; a missing ~/.claude is made for the owner alone.
        TestHome fresh;
        QVERIFY(apply(true));
        QCOMPARE(mode(fresh.filePath(".claude")), 0700u);
        QVERIFY(QFile::setPermissions(Installer::settingsFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(apply(false));
        QCOMPARE(mode(Installer::backupFile()), 0644u);
    }

    // A settings file the installer may write but not read is never replaced: only a missing file
    // reads as empty. (Root reads every file, so as root the case runs again as "nobody".)
    void unreadableSettingsAreNotReplaced()
    {
        if (::geteuid() == 0) {
            QTemporaryDir place;
            QVERIFY(::chown(QFile::encodeName(place.path()).constData(), 65534, 65534) == 0);
            QProcess probe;
            probe.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", QCoreApplication::applicationFilePath()});
            if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
                QSKIP("this test program is out of the reach of another user");
            QProcess self;
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("HOME", place.path());
            environment.insert("TMPDIR", place.path());
            self.setProcessEnvironment(environment);
            self.setProcessChannelMode(QProcess::MergedChannels);
            self.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QCoreApplication::applicationFilePath(),
                                   "unreadableSettingsAreNotReplaced"});
            QVERIFY(self.waitForFinished(120000));
            QVERIFY2(self.exitCode() == 0, self.readAll().constData());
            return;
        }
        TestHome home;
        const QByteArray text = "{\"env\": {\"KEY\": \"sk-1\"}, \"hooks\": {}}\n";
        write(Installer::settingsFile(), text);
        QVERIFY(QFile::setPermissions(Installer::settingsFile(), QFile::WriteOwner));
        const auto change = apply(true);
        QVERIFY(!change);
        QVERIFY2(change.error().startsWith("Couldn't read ~/.claude/settings.json: "), qPrintable(change.error()));
        QVERIFY(!preview(true));
        QVERIFY(QFile::setPermissions(Installer::settingsFile(), QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(read(Installer::settingsFile()), text);
        QVERIFY(!QFile::exists(Installer::backupFile()));
    }

    // Dotfile managers make settings.json a link: it stays one, to the changed file.
    void linkedSettingsStayLinked()
    {
        TestHome home;
        const QString target = home.filePath("dotfiles/claude-settings.json");
        write(target, "{\"model\": \"opus\"}\n");
        QDir().mkpath(home.filePath(".claude"));
        QVERIFY(QFile::link(target, Installer::settingsFile()));
        QVERIFY(apply(true));
        QVERIFY(QFileInfo(Installer::settingsFile()).isSymLink());
        QCOMPARE(QFileInfo(Installer::settingsFile()).symLinkTarget(), target);
        QVERIFY(KivoWire::ClaudeHookSettings::containsHooks(nlohmann::json::parse(read(target).toStdString())));
        QCOMPARE(read(Installer::backupFile()), QByteArray("{\"model\": \"opus\"}\n"));
        QVERIFY(!QFileInfo(Installer::backupFile()).isSymLink());
    }

    // The installed script, run as Claude Code runs it in a tmux pane, reaches the agent's socket
    // with the pane, and the agent finds the pane's session. The socket is the one of the agent that
    // installed the script, whatever the environment Claude Code was started with; a data folder
    // whose name has quotes, spaces and shell syntax in it is just a name.
    void installedScriptReachesTheAgent()
    {
        TmuxTest::PrivateTmux server;
        QCOMPARE(TmuxTest::tmux({"new-session", "-d", "-s", "hooked", "cat"}).status, 0);
        const QString pane = TmuxTest::tmux({"display-message", "-p", "-t", "hooked", "#{pane_id}"}).standardOutput.trimmed();
        QVERIFY2(pane.startsWith('%'), qPrintable(pane));
        TestHome outer;
        const QString data = outer.filePath("it's \"my\" $(touch ran) `touch ran` data");
        qputenv("XDG_DATA_HOME", data.toUtf8());
        auto service = std::make_shared<ClaudeService>();
        ServiceTest::Harness agent({service});
        QVERIFY(service->socketPath().startsWith(data + "/"));
        QVERIFY(QCoro::waitFor(service->applyChange(true)));
        QTRY_VERIFY(agent.log->lines.contains("Installed Claude Code hooks"));
        QVERIFY(read(Installer::hookScript()).contains("nimbrel-agent"));
        QTemporaryDir elsewhere;
        QProcess script;
        script.setWorkingDirectory(elsewhere.path());
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMUX_PANE", pane);
        environment.insert("HOME", elsewhere.path());
        environment.insert("XDG_DATA_HOME", elsewhere.filePath("data"));
        script.setProcessEnvironment(environment);
        script.start(Installer::hookScript(), {});
        script.write(R"({"session_id":"s9","hook_event_name":"SessionStart","cwd":"/srv/app"})");
        script.closeWriteChannel();
        QVERIFY(ended(script));
        QCOMPARE(script.exitCode(), 0);
        QTRY_COMPARE(service->sessions().size(), 1u);
        QCOMPARE(service->sessions()[0].id, "s9");
        QCOMPARE(service->sessions()[0].tmuxPane, std::optional(pane.toStdString()));
        // The agent's question to tmux has its answer: no tool run is left behind when the service stops.
        QTRY_COMPARE(service->sessions()[0].tmuxSession, std::optional<std::string>("hooked"));

        // Without the agent the script still ends at once, quietly, with 0.
        service->stop();
        QProcess quiet;
        quiet.setProcessEnvironment(environment);
        quiet.start(Installer::hookScript(), {});
        quiet.closeWriteChannel();
        QVERIFY(ended(quiet));
        QCOMPARE(quiet.exitCode(), 0);
        QCOMPARE(quiet.readAll(), QByteArray());
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // One word for sh, whatever the text: sh hands it back unchanged.
    void shellQuoting_data()
    {
        QTest::addColumn<QString>("text");
        for (const char* text : {"plain", "with space", "it's", "''", "\"$HOME\" $(id) `id` ; exit 3", "new\nline", "back\\slash", ""})
            QTest::newRow(text) << QString::fromUtf8(text);
    }
    void shellQuoting()
    {
        QFETCH(QString, text);
        QProcess sh;
        sh.start("/bin/sh", {"-c", "printf '%s|' " + Installer::shellQuoted(text) + " extra"});
        QVERIFY(ended(sh));
        QCOMPARE(sh.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), text + "|extra|");
    }
};

QTEST_GUILESS_MAIN(tst_HookInstaller)
#include "tst_HookInstaller.moc"
