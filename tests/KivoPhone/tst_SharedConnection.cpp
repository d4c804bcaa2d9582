// The folder the phone's shared connection listens in, and how a command tells the ends of its
// connection apart, against a scripted agent in this process.
#include "support/PhoneTestSupport.h"
#include "support/ScriptedAgent.h"

#include "PhoneConfig.h"
#include "SharedConnection.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

using namespace KivoPhone;
using namespace PhoneTest;

class tst_SharedConnection : public QObject {
    Q_OBJECT

private slots:
    // The rules for the folder: made owner-only when missing, refused when others may enter it, when
    // it is a link or when it belongs to someone else; without a runtime folder, one under /tmp.
    // A command with a refused folder still works, on a connection of its own, and leaves the
    // folder alone.
    void socketFolder_data()
    {
        QTest::addColumn<QString>("prepare");
        QTest::addColumn<bool>("usable");
        QTest::newRow("missing") << "" << true;
        QTest::newRow("owner only") << "0700" << true;
        QTest::newRow("open to others") << "0755" << false;
        QTest::newRow("a link to a private folder") << "link" << false;
        QTest::newRow("another user's") << "nobody" << false;
        QTest::newRow("no runtime folder") << "unset" << true;
    }
    void socketFolder()
    {
        QFETCH(QString, prepare);
        QFETCH(bool, usable);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] {
            if (saved.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            else
                qputenv("XDG_RUNTIME_DIR", saved);
        });
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("nimbrel-phone");
        const QByteArray native = QFile::encodeName(folder);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        if (prepare == "unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (prepare == "link") {
            QVERIFY(QDir().mkdir(runtime.filePath("elsewhere")));
            QVERIFY(::chmod(QFile::encodeName(runtime.filePath("elsewhere")).constData(), 0700) == 0);
            QVERIFY(QFile::link(runtime.filePath("elsewhere"), folder));
        } else if (!prepare.isEmpty()) {
            QVERIFY(QDir().mkdir(folder));
            QVERIFY(::chmod(native.constData(), prepare == "0755" ? 0755 : 0700) == 0);
            if (prepare == "nobody" && ::chown(native.constData(), 65534, 65534) != 0)
                QSKIP("Only root can give the folder to another user");
        }

        const auto found = SharedConnection::socketFolder();
        QCOMPARE(found.has_value(), usable);
        if (usable) {
            const QString expected = prepare == "unset" ? QStringLiteral("/tmp/nimbrel-phone-%1").arg(::getuid()) : folder;
            QCOMPARE(*found, expected);
            struct stat info {};
            QVERIFY(::lstat(QFile::encodeName(expected).constData(), &info) == 0);
            QCOMPARE(info.st_mode & 0777, mode_t(0700));
            return;
        }
        QVERIFY2(QString::fromStdString(found.error()).contains(folder), found.error().c_str());

        ScriptedAgent agent({});
        const Paired paired(agent);
        CommandRun run(paired.folder, {"status", "--verbose"});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.join('\n').contains("Not sharing this connection with other commands: "), qPrintable(run.all()));
        QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
    }

    // How a connection that was working ends decides what the command says: the agent closing it
    // while it still listens (it took a newer connection of this phone), the agent gone, a goodbye.
    void connectionEnds_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("message");
        QTest::newRow("replaced") << "close" << "^Replaced by another connection of this phone\\.$";
        QTest::newRow("agent gone") << "gone" << "^Connection to Test Agent at 127\\.0\\.0\\.1:PORT failed: The agent closed the connection$";
        QTest::newRow("goodbye") << "goodbye" << "^Connection to Test Agent at 127\\.0\\.0\\.1:PORT failed: Agent stopped$";
    }
    void connectionEnds()
    {
        QFETCH(QString, end);
        QFETCH(QString, message);
        ScriptedAgent agent({});
        agent.onPing = [&](ScriptedAgent::Link& link, std::uint64_t id) {
            if (id == 1)
                return link.wire->send(ControlMessage{ControlMessage::pong{id}});
            if (end == "gone")
                agent.close();
            if (end == "goodbye")
                link.wire->goodbye(Goodbye::agentStopped);
            else
                link.wire->close();
        };
        const Paired paired(agent);
        const QString port = QString::number(agent.serverPort());

        CommandRun run(paired.folder, {"ping", "-c", "5", "-i", "0.02"});
        QCOMPARE(run.code, int(PhoneCommand::noAnswer));
        QCOMPARE(run.out.size(), 2); // the heading and the first pong
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(QRegularExpression(QString(message).replace("PORT", port)).match(run.err[0]).hasMatch(), qPrintable(run.err[0]));
    }
};

QTEST_GUILESS_MAIN(tst_SharedConnection)
#include "tst_SharedConnection.moc"
