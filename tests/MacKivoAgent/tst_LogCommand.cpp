// What `nimbrel-agent log` prints from the journal's lines of the agent and the running agent's
// recent log: earlier lines first and dated, none twice, control characters visible; and the
// recent log alone where there is no journal to read.
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/cli/Commands.h"

#include <QTemporaryDir>
#include <QTest>

using namespace MacKivo;
using AgentJournal::Entry;
using AgentJournal::Writer;

// Qt Test keeps table cells in QVariant, so both types must be registered at global scope, before
// the addColumn and QFETCH calls that use them.
Q_DECLARE_METATYPE(std::vector<MacKivo::AgentJournal::Entry>)
Q_DECLARE_METATYPE(std::optional<MacKivo::AgentJournal::Writer>)

namespace {

// Same boot as the running agent, so only the process id, 4100 against 5200, tells the two runs
// apart.
const Writer earlier{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", 4100};
const Writer running{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", 5200};
// The running agent's process id, in a boot before this one.
const Writer samePidLastBoot{"aaaabbbbccccddddeeeeffff00001111", 5200};

// The journal's lines are of now: a line of today is dated all the same.
const QDateTime when = QDateTime::currentDateTime();

// Each entry gets the same time, so the order expected in the results comes from the position in
// the vector alone.
Entry entry(const Writer& writer, const std::string& message) { return {when, message, writer}; }
// The null QDate equals no real day, so the line is written with its date even when it is of
// today.
QString dated(const QString& text) { return AgentModel::logEntry(text, when, QDate()); }

} // namespace

class tst_LogCommand : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first, then the test of the same name once per row; column names and
    // types must match its QFETCH lines.
    void journalLinesBeforeTheRecentLog_data()
    {
        QTest::addColumn<std::vector<Entry>>("journal");
        QTest::addColumn<std::optional<Writer>>("agent");
        QTest::addColumn<QStringList>("recent");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");

        // These carry a time and two spaces before the message, while the journal entries below
        // hold the bare message.
        const QStringList recent{"09:00:01  Listening on port 47811 for 1 paired device", "09:00:05  Anna connected"};
        QTest::newRow("no agent runs: the journal's lines")
            << std::vector{entry(earlier, "Listening"), entry(running, "Stopped")} << std::optional<Writer>() << QStringList()
            << 200 << QStringList{dated("Listening"), dated("Stopped")};
        QTest::newRow("the running agent's newest lines are its recent log")
            << std::vector{entry(earlier, "Stopped"), entry(running, "Listening on port 47811 for 1 paired device"),
                           entry(running, "Anna connected")}
            << std::optional(running) << recent << 200 << QStringList{dated("Stopped")} + recent;
        // Three entries of the running agent against two recent lines: the oldest is left over and
        // comes first, dated.
        QTest::newRow("its lines older than its recent log stay")
            << std::vector{entry(running, "Started"), entry(running, "Listening on port 47811 for 1 paired device"),
                           entry(running, "Anna connected")}
            << std::optional(running) << recent << 200 << QStringList{dated("Started")} + recent;
        // The journal has one entry of this run and the recent log two; the surplus must not cost
        // the earlier run its "Stopped".
        QTest::newRow("the journal behind the recent log: earlier runs' lines stay")
            << std::vector{entry(earlier, "Stopped"), entry(running, "Listening on port 47811 for 1 paired device")}
            << std::optional(running) << recent << 200 << QStringList{dated("Stopped")} + recent;
        // Process id and message are equal here, so a comparison that left out the boot would drop
        // the older line.
        QTest::newRow("the same process id in another boot is another run")
            << std::vector{entry(samePidLastBoot, "Anna connected"), entry(running, "Anna connected")}
            << std::optional(running) << QStringList{recent[1]} << 200 << QStringList{dated("Anna connected"), recent[1]};
        // The limit counts journal lines only: of four entries the running agent's goes, the
        // newest two of the other three stay, and the recent line makes three in all.
        QTest::newRow("the newest journal lines up to the limit")
            << std::vector{entry(earlier, "one"), entry(earlier, "two"), entry(earlier, "three"), entry(running, "Anna connected")}
            << std::optional(running) << QStringList{recent[1]} << 2 << QStringList{dated("two"), dated("three"), recent[1]};
        // A raw line break would let one message pass for two log lines. The bytes C2 9B are UTF-8
        // for the single control character U+009B, hence one escape for both.
        QTest::newRow("control characters made visible")
            << std::vector{entry(earlier, "Anna\n09:00:00  forged\x1B[2J\xC2\x9B")} << std::optional(running) << QStringList()
            << 200 << QStringList{dated("Anna\\n09:00:00  forged\\x1B[2J\\u{9B}")};
        QTest::newRow("no journal: the recent log as the agent sent it")
            << std::vector<Entry>() << std::optional(running) << recent << 200 << recent;
    }
    void journalLinesBeforeTheRecentLog()
    {
        QFETCH(std::vector<Entry>, journal);
        QFETCH(std::optional<Writer>, agent);
        QFETCH(QStringList, recent);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        QCOMPARE(Cli::logLines(journal, agent, recent, std::size_t(limit)), expected);
        // (A dated line differs from the one of the recent log of an agent that started today.)
        QVERIFY(dated("x") != AgentModel::logEntry("x", when, when.date()));
    }

    // A journal that cannot be read gives no lines: `log` shows the recent log as it did without one.
    void unreadableJournalGivesNoLines_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        // An empty file name means the folder is never made, so the path given to the reader does
        // not exist.
        QTest::newRow("no folder") << QString() << QByteArray();
        QTest::newRow("an empty folder") << QStringLiteral(".keep") << QByteArray();
        QTest::newRow("a journal file that is not one") << QStringLiteral("user-1000.journal") << QByteArray(4096, 'x');
    }
    void unreadableJournalGivesNoLines()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QTemporaryDir home;
        QString folder = home.filePath("journal");
        if (!file.isEmpty()) {
            QVERIFY(QDir().mkpath(folder));
            // The file is closed when this block ends, which flushes the content to disk before
            // lastEntries looks at the folder.
            QFile written(folder + '/' + file);
            QVERIFY(written.open(QIODevice::WriteOnly));
            written.write(content);
        }
        const auto entries = AgentJournal::lastEntries(Cli::journalLogLimit, folder);
        // Both no value and an empty list are accepted; value_or below turns the first into the
        // second.
        QVERIFY(!entries || entries->empty());
        const QStringList recent{"09:00:01  Listening on port 47811 for 0 paired devices"};
        QCOMPARE(Cli::logLines(entries.value_or(std::vector<Entry>{}), running, recent), recent);
    }
};

// No application object is made: the tests call plain functions and need no event loop.
QTEST_APPLESS_MAIN(tst_LogCommand)
#include "tst_LogCommand.moc"
