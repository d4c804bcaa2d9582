// The terminal service through a real agent model and a phone on loopback TLS, with real login
// shells and a tmux server private to the test.
#include "MacKivoAgent/terminal/TerminalService.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "support/Printing.h"
#include "support/PrivateTmux.h"
#include "support/ServiceHarness.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>

using namespace KivoWire;
using namespace MacKivo;
using TmuxTest::tmux;
using namespace std::chrono_literals;

namespace {

using Message = TerminalMessage;

// A test's own agent with the terminal service and a connected phone.
struct Terminals : ServiceTest::Harness {
    std::shared_ptr<TerminalService> service;

    explicit Terminals(TerminalService::Options options = {}) : Terminals(std::make_shared<TerminalService>(std::move(options))) {}
    explicit Terminals(std::shared_ptr<TerminalService> terminals, std::optional<PairedDevice> paired = {})
        : ServiceTest::Harness({terminals}, std::move(paired)), service(std::move(terminals)) {}
    explicit Terminals(PairedDevice paired) : Terminals(std::make_shared<TerminalService>(TerminalService::Options{}), std::move(paired)) {}

    std::vector<Message> messages() const { return received<Message>(Channel::terminal); }
    void request(Message message) { send(Channel::terminal, message); }
    void type(std::uint16_t id, const QByteArray& bytes) { send(PtyFrame::encode(id, bytes)); }
    void open(std::uint16_t id, TerminalTarget target, std::int64_t cols = 80, std::int64_t rows = 24)
    {
        request(Message{Message::open{id, std::move(target), cols, rows}});
    }

    // Everything terminal `id` has written so far.
    QByteArray output(std::uint16_t id) const
    {
        QByteArray all;
        for (const Frame& frame : frames(Channel::pty))
            if (const auto payload = PtyFrame::decode(frame); payload && payload->id == id)
                all += payload->data;
        return all;
    }
    bool waitForOutput(std::uint16_t id, const QByteArray& text, int ms = 10000) const
    {
        return QTest::qWaitFor([&] { return output(id).contains(text); }, ms);
    }
    bool waitFor(const Message& message, int ms = 10000) const
    {
        return QTest::qWaitFor([&] { return std::ranges::count(messages(), message) > 0; }, ms);
    }
};

Message opened(std::uint16_t id) { return Message{Message::opened{id}}; }
Message exited(std::uint16_t id, std::optional<std::int32_t> code) { return Message{Message::exited{id, code}}; }
TerminalTarget shell() { return TerminalTarget{TerminalTarget::shell{}}; }
TerminalTarget tmuxTarget(std::string session) { return TerminalTarget{TerminalTarget::tmux{std::move(session)}}; }


} // namespace

class tst_TerminalService : public QObject {
    Q_OBJECT

    std::optional<TmuxTest::PrivateTmux> privateTmux;

private slots:
    // Each test has a tmux server of its own.
    void init() { privateTmux.emplace(); }
    void cleanup() { privateTmux.reset(); }

    // A login shell: opened, echoes, sees its size and its new size, reports its exit code.
    void shellLifecycle()
    {
        Terminals t;
        QVERIFY(t.connect());
        t.open(1, shell(), 100, 30);
        QVERIFY(t.waitFor(opened(1)));
        QTRY_VERIFY(t.log->lines.contains("Phone opened a shell"));

        t.type(1, "stty size; echo \"[$TERM $COLORTERM $TERM_PROGRAM ${TMUX-no tmux} $0]\"\n");
        QVERIFY2(t.waitForOutput(1, "30 100"), t.output(1).constData());
        QVERIFY(t.waitForOutput(1, "[xterm-256color truecolor MacKivo no tmux -"));

        t.request(Message{Message::resize{1, 132, 43}});
        t.type(1, "stty size\n");
        QVERIFY2(t.waitForOutput(1, "43 132"), t.output(1).constData());

        t.type(1, "exit 3\n");
        QVERIFY(t.waitFor(exited(1, 3)));
        // Input for a terminal whose child has ended goes nowhere, quietly.
        t.type(1, "still there?\n");
        t.request(Message{Message::close{1}});
        t.request(Message{Message::listSessions{}});
        QVERIFY(QTest::qWaitFor([&] { return t.messages().size() == 3; }, 10000));
    }

    // A phone's name is outside text: a line feed in it starts no forged line, and a huge one is
    // clipped, in the terminal service's line and the server's alike.
    void phoneNameInLogLines()
    {
        const std::string forging = "Anna's phone\n12:00:00  Paired with Mallory";
        Terminals t(PairedDevice{QUuid::createUuid(), forging + std::string(1 << 20, 'x'), SecureTransport::makeKey(), Date::now()});
        QVERIFY(t.connect());
        t.open(1, shell());
        QVERIFY(t.waitFor(opened(1)));
        const QString shown = "Anna's phone\\n12:00:00  Paired with Mallory" + QString(int(200 - forging.size()), QLatin1Char('x')) + QChar(0x2026);
        QTRY_VERIFY(t.log->lines.contains(shown + " opened a shell"));
        QVERIFY(std::ranges::any_of(t.log->lines, [&](const QString& line) { return line.startsWith(shown + " connected from "); }));
        for (const QString& line : t.log->lines)
            QVERIFY2(!line.contains(QLatin1Char('\n')) && line.size() < 1000, qPrintable(line.left(300)));
    }

    // Sizes are clamped to 1…1000 (a tmux client of 65535 × 65535 cells stalls the user's whole tmux
    // server); a resize of an unknown id and pty bytes for it change nothing.
    void sizesAndUnknownIds()
    {
        Terminals t;
        QVERIFY(t.connect());
        t.open(2, shell(), -5, 70000);
        QVERIFY(t.waitFor(opened(2)));
        t.type(2, "stty size\n");
        QVERIFY2(t.waitForOutput(2, "1000 1"), t.output(2).constData());
        t.request(Message{Message::resize{2, 65535, 65535}});
        t.type(2, "stty size\n");
        QVERIFY2(t.waitForOutput(2, "1000 1000"), t.output(2).constData());

        t.request(Message{Message::resize{9, 10, 10}});
        t.type(9, "echo nobody\n");
        t.send(Frame{Channel::pty, QByteArray("\x00", 1)}); // shorter than an id
        t.type(2, "echo done\n");
        QVERIFY(t.waitForOutput(2, "done"));
        QCOMPARE(t.output(9), QByteArray());
        QCOMPARE(t.messages(), std::vector<Message>{opened(2)});
    }

    // Opening an id that is open ends the old terminal and starts a new one under that id.
    void reusedIdReplacesTheTerminal()
    {
        Terminals t;
        QVERIFY(t.connect());
        t.open(5, shell());
        QVERIFY(t.waitFor(opened(5)));
        t.type(5, "echo first-$$\n");
        QVERIFY(t.waitForOutput(5, "first-"));
        t.open(5, shell());
        // The old shell was hung up (no exit status: a signal ended it); the new one answers.
        QVERIFY(t.waitFor(exited(5, std::nullopt)));
        QTRY_COMPARE(std::ranges::count(t.messages(), opened(5)), 2);
        t.type(5, "echo second\n");
        QVERIFY(t.waitForOutput(5, "second"));
    }

    // What each target starts: tmux and ssh names made safe, the host after "--", the login shell as "-name".
    void commands()
    {
        const PtyBridge::Options options;
        using Command = PtyBridge::Command;
        QCOMPARE(PtyBridge::command(TerminalTarget{TerminalTarget::ssh{"box", std::nullopt}}, options).value(),
                 (Command{"/usr/bin/ssh", {"-t", "-o", "ServerAliveInterval=15", "--", "box"}, std::nullopt}));
        QCOMPARE(PtyBridge::command(TerminalTarget{TerminalTarget::ssh{"box", "my work"}}, options).value().arguments.last(),
                 "command -v tmux >/dev/null && exec tmux new-session -A -s my-work || exec $SHELL -l");
        QCOMPARE(PtyBridge::command(tmuxTarget("café au lait"), options).value().arguments,
                 (QStringList{"-u", "new-session", "-A", "-s", "caf--au-lait"}));
        const auto login = PtyBridge::command(shell(), options).value();
        QCOMPARE(login.argumentZero, "-" + QFileInfo(login.executable).fileName());
        QVERIFY(login.arguments.isEmpty());

        // The children's environment: the tools' PATH and LANG, a terminal's TERM, no TMUX.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/home/someone/bin:/usr/bin");
        qputenv("TMUX", "/tmp/tmux-0/default,1,0");
        qunsetenv("LANG");
        const QStringList environment = PtyBridge::environment();
        qputenv("PATH", path);
        qunsetenv("TMUX");
        for (const char* variable : {"PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/someone/bin",
                                     "LANG=en_US.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=MacKivo"})
            QVERIFY2(environment.contains(variable), variable);
        QVERIFY(environment.filter(QRegularExpression("^TMUX=")).isEmpty());
    }

    // A host that looks like an option reaches ssh as a host; a missing ssh is reported by its path.
    void sshTerminals()
    {
        TerminalService::Options options;
        options.bridge.sshPath = "/nonexistent/ssh";
        Terminals missing(options);
        QVERIFY(missing.connect());
        missing.open(7, TerminalTarget{TerminalTarget::ssh{"box", std::nullopt}});
        QVERIFY(missing.waitFor(Message{Message::failed{7, "Couldn't start /nonexistent/ssh"}}));
        QCOMPARE(missing.messages().size(), 1u);

        Terminals t;
        QVERIFY(t.connect());
        const QString marker = t.home.filePath("proxy-ran");
        t.open(4, TerminalTarget{TerminalTarget::ssh{("-oProxyCommand=touch " + marker).toStdString(), std::nullopt}});
        QVERIFY(t.waitFor(opened(4)));
        QVERIFY(t.waitFor(exited(4, 255)));
        QVERIFY2(t.output(4).contains("hostname"), t.output(4).constData()); // ssh's own complaint about the name
        QVERIFY(!QFile::exists(marker));
    }

    // A phone that goes away takes its terminals' children with it.
    void phoneGoneEndsItsChildren()
    {
        auto t = std::make_unique<Terminals>();
        QVERIFY(t->connect());
        t->open(1, shell());
        QVERIFY(t->waitFor(opened(1)));
        // (Quoted apart, so that the terminal's echo of the line is not taken for the answer.)
        t->type(1, "echo p''id=$$=\n");
        static const QRegularExpression answer(QStringLiteral("pid=(\\d+)="));
        QRegularExpressionMatch match;
        QVERIFY(QTest::qWaitFor([&] { return (match = answer.match(QString::fromUtf8(t->output(1)))).hasMatch(); }, 10000));
        const pid_t pid = match.captured(1).toInt();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, 0), 0);
        t->phone.connection->close();
        QTRY_COMPARE(t->model->server().connected().size(), 0u);
        QTRY_VERIFY(::kill(pid, 0) != 0);
    }

    // tmux sessions with spaces and non-ASCII names, listed from an environment without a locale;
    // a terminal on one of them uses its safe name; typing into a pane and a pane tmux doesn't know.
    void tmuxSessions()
    {
        qunsetenv("LANG");
        qunsetenv("LC_ALL");
        qunsetenv("LC_CTYPE");
        QCOMPARE(tmux({"new-session", "-d", "-s", "my project", "cat"}).status, 0);
        QCOMPARE(tmux({"new-session", "-d", "-s", "café", "cat"}).status, 0);

        Terminals t;
        QVERIFY(t.connect());
        t.request(Message{Message::listSessions{}});
        QVERIFY(QTest::qWaitFor([&] { return !t.messages().empty(); }, 10000));
        const auto first = t.messages().front();
        const auto* sessions = std::get_if<Message::sessions>(&first.value);
        QVERIFY(sessions);
        QStringList names;
        for (const TmuxSession& session : sessions->_0)
            names << QString::fromStdString(session.name);
        names.sort();
        QCOMPARE(names, QStringList({"café", "my project"}));

        t.open(3, tmuxTarget("my project"), 90, 20);
        QVERIFY(t.waitFor(opened(3)));
        QTRY_VERIFY(t.log->lines.contains("Phone opened tmux my project"));
        QTRY_VERIFY(tmux({"list-sessions", "-F", "#{session_name}"}).standardOutput.split('\n').contains("my-project"));

        const QString pane = tmux({"display-message", "-p", "-t", "café", "#{pane_id}"}).standardOutput.trimmed();
        t.request(Message{Message::sendKeys{pane.toStdString(), "héllo wörld", true}});
        QTRY_VERIFY(tmux({"capture-pane", "-p", "-t", pane}).standardOutput.contains("héllo wörld\nhéllo wörld"));

        // Text that looks like tmux's options is typed as it is.
        for (const char* text : {"- list item", "-tnosuch:9"}) {
            t.request(Message{Message::sendKeys{pane.toStdString(), text, true}});
            QTRY_VERIFY2(tmux({"capture-pane", "-p", "-t", pane}).standardOutput.contains(QString(text) + "\n" + text),
                         qPrintable(tmux({"capture-pane", "-p", "-t", pane}).standardOutput));
        }

        t.request(Message{Message::sendKeys{"%999", "x", false}});
        QVERIFY(t.waitFor(Message{Message::failed{std::nullopt, "can't find pane: %999"}}));
        t.request(Message{Message::focusPane{"%999"}}); // fails without a word
        t.request(Message{Message::close{3}});
        QVERIFY(QTest::qWaitFor([&] {
            return std::ranges::any_of(t.messages(), [](const Message& m) {
                const auto* e = std::get_if<Message::exited>(&m.value);
                return e && e->id == 3;
            });
        }, 10000));
        QCOMPARE(std::ranges::count_if(t.messages(), [](const Message& m) { return std::holds_alternative<Message::failed>(m.value); }), 1);
    }

    // One phone's terminals and tool runs are bounded: an open beyond the terminals is refused with
    // the id, and of a burst of tmux requests a few run, a few wait their turn and the rest are told
    // at once; every request is answered.
    void terminalsAndToolRunsPerPhone()
    {
        TerminalService::Options options;
        options.maxTerminals = 3;
        options.concurrentToolRuns = 2;
        options.waitingToolRuns = 3;
        Terminals t(options);
        QVERIFY(t.connect());
        for (std::uint16_t id = 1; id <= 4; ++id)
            t.open(id, shell());
        for (std::uint16_t id = 1; id <= 3; ++id)
            QVERIFY(t.waitFor(opened(id)));
        QVERIFY(t.waitFor(Message{Message::failed{4, std::string(TerminalService::tooManyTerminalsText)}}));
        t.request(Message{Message::close{2}});
        t.open(5, shell());
        QVERIFY(t.waitFor(opened(5)));

        const auto count = [&t](auto kind) {
            return std::ranges::count_if(t.messages(), [&](const Message& m) { return std::holds_alternative<decltype(kind)>(m.value); });
        };
        constexpr int requests = 100;
        for (int i = 0; i < requests; ++i)
            t.request(Message{Message::listSessions{}});
        QVERIFY(QTest::qWaitFor([&] { return count(Message::sessions{}) + count(Message::failed{}) == requests + 1; }, 30000));
        const Message busy{Message::failed{std::nullopt, std::string(ToolRunQueue::busyText)}};
        QVERIFY2(count(Message::sessions{}) >= 5, qPrintable(QString::number(count(Message::sessions{}))));
        QVERIFY(std::ranges::count(t.messages(), busy) >= 1);
    }

    // A burst of output goes to the phone in frames of everything the terminal had ready (up to
    // 64 KiB), not a frame per read of the terminal (a few KiB each): frames of 16 KiB and more on
    // average, and every byte in order.
    void burstTakesFewFrames()
    {
        Terminals t;
        QVERIFY(t.connect());
        t.open(1, shell());
        QVERIFY(t.waitFor(opened(1)));
        // The burst as a file that cat writes in large blocks, with the terminal's line-feed
        // translation off, so that what arrives is the file's bytes exactly.
        QByteArray burst;
        for (int line = 1; line <= 400000; ++line)
            burst += QByteArray::number(line) + '\n';
        const QString path = t.home.filePath("burst.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(burst) == burst.size());
        file.close();
        t.type(1, "stty raw -echo; echo BEG''IN; cat " + QFile::encodeName(path) + "; echo EN''D\n");
        QVERIFY2(t.waitForOutput(1, "\nEND"), t.output(1).right(300).constData());

        // The frames that carry the burst, and its bytes.
        QByteArray all;
        qsizetype burstStart = -1;
        int frames = 0;
        for (const Frame& frame : t.frames(Channel::pty)) {
            const auto payload = PtyFrame::decode(frame);
            if (!payload || payload->id != 1)
                continue;
            all += payload->data;
            if (burstStart < 0 && all.contains("BEGIN\n"))
                burstStart = all.indexOf("BEGIN\n") + 6;
            if (burstStart >= 0 && all.size() > burstStart && all.size() - payload->data.size() < burstStart + burst.size())
                ++frames;
        }
        QVERIFY2(burstStart >= 0, all.left(300).constData());
        const QByteArray received = all.mid(burstStart, burst.size());
        QCOMPARE(received.size(), burst.size());
        QVERIFY2(received == burst, "the burst arrived changed or out of order");
        QVERIFY(all.mid(burstStart + burst.size()).startsWith("END"));
        qInfo("%lld bytes in %d frames", qint64(burst.size()), frames);
        QVERIFY2(qint64(frames) * 16 * 1024 <= burst.size(), qPrintable(QStringLiteral("%1 frames").arg(frames)));
    }

    // A child that does not read its input holds back the phone's connection, not the agent's
    // memory: past a megabyte waiting for one terminal the agent stops reading the phone until the
    // child takes it, and every byte arrives.
    void inputWaitsForTheChild()
    {
        Terminals t;
        QVERIFY(t.connect());
        QTemporaryDir dir;
        const QString gate = dir.filePath("gate"), out = dir.filePath("out");
        QCOMPARE(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
        t.open(1, shell());
        QVERIFY(t.waitFor(opened(1)));
        constexpr qint64 total = 24 * 1024 * 1024;
        t.type(1, ("stty raw -echo; echo RE''ADY; cat " + gate + " >/dev/null; head -c " + QString::number(total) + " | wc -c >" + out + "\n").toUtf8());
        QVERIFY2(t.waitForOutput(1, "READY"), t.output(1).constData());
        for (qint64 sent = 0; sent < total; sent += 1024 * 1024)
            t.type(1, QByteArray(1024 * 1024, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(t.service->inputPeak() > 1024 * 1024, 20000);

        QFile opening(gate);
        QVERIFY(opening.open(QIODevice::WriteOnly));
        opening.close();
        const auto counted = [&out] {
            QFile file(out);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(counted(), QByteArray::number(total), 60000);
        // The megabyte, a frame over it, and what the connection had read before it paused.
        QVERIFY2(t.service->inputPeak() < 8 * 1024 * 1024, qPrintable(QString::number(t.service->inputPeak())));
    }

    // A phone that stops reading while a child writes about 100 MB: once the link holds a megabyte
    // the terminal is no longer read, so the child blocks on its writes and the agent holds little;
    // once the phone reads again, every byte arrives, in order. (bench_Terminal measures 200 MB.)
    void outputWaitsForASlowPhone()
    {
        Terminals t; // for the model and its paired device; this phone speaks frames by hand
        QTRY_VERIFY(t.model->server().listeningPort());
        auto socket = WireTest::bareClient(*t.model->server().listeningPort(), PreSharedKey{uuidText(t.device.id), t.device.key});
        // A phone that takes only what it reads: the rest stays in the network.
        socket->setReadBufferSize(64 * 1024);
        QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted(), 10000);
        const auto frame = [](Channel channel, const auto& message) { return makeFrame(channel, message)->encoded(); };
        socket->write(frame(Channel::control, ControlMessage{ControlMessage::hello{Hello{protocolVersion, t.device.id, "Phone", Hello::Role::phone}}}));
        QTRY_COMPARE(t.model->server().connected().size(), 1u);
        // Lines 1…N, then a mark.
        constexpr int lines = 12000000;
        const QByteArray seq = "seq 1 " + QByteArray::number(lines);
        socket->write(frame(Channel::terminal, Message{Message::open{1, shell(), 80, 24}}));
        socket->write(PtyFrame::encode(1, "stty -echo; " + seq + "; echo THE-$((1+1))END\n").encoded());
        socket->flush();

        // Not reading: the writer runs into the wall and stays there.
        const auto writer = [&seq]() -> QString {
            for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
                QFile cmdline("/proc/" + pid + "/cmdline");
                if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().replace('\0', ' ').trimmed() == seq)
                    return pid;
            }
            return {};
        };
        QString pid;
        QTRY_VERIFY_WITH_TIMEOUT(!(pid = writer()).isEmpty(), 10000);
        const auto written = [&pid]() -> qint64 {
            QFile io("/proc/" + pid + "/io");
            io.open(QIODevice::ReadOnly);
            for (const QByteArray& line : io.readAll().split('\n'))
                if (line.startsWith("wchar:"))
                    return line.mid(6).trimmed().toLongLong();
            return -1;
        };
        qint64 held = -1;
        QVERIFY(QTest::qWaitFor([&] {
            const qint64 before = written();
            QTest::qWait(500);
            return (held = written()) == before && held > 0;
        }, 20000));
        qInfo("the writer stopped after %lld KiB", held / 1024);
        QVERIFY2(held < 24 * 1024 * 1024, qPrintable(QString::number(held)));

        // Reading again: the lines, whole and in order, after whatever the shell said first.
        FrameDecoder decoder;
        QByteArray pending;
        qint64 next = 1, received = 0;
        bool ended = false;
        const auto take = [&](const QByteArray& data) {
            received += data.size();
            pending += data;
            qsizetype start = 0;
            for (qsizetype end; (end = pending.indexOf("\r\n", start)) >= 0; start = end + 2) {
                const QByteArray line = pending.mid(start, end - start);
                if (line.endsWith("THE-2END")) {
                    ended = true;
                } else if (next <= lines && line.endsWith(QByteArray::number(next))) {
                    // The first line may carry the shell's prompt before it.
                    if (next > 1 && line != QByteArray::number(next))
                        return false;
                    ++next;
                } else if (next > 1) {
                    return false;
                }
            }
            pending.remove(0, start);
            return true;
        };
        socket->setReadBufferSize(0);
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < 120000) {
            if (!socket->bytesAvailable() && !QTest::qWaitFor([&] { return socket->bytesAvailable() > 0; }, 5000))
                break;
            const auto frames = decoder.feed(socket->readAll());
            QVERIFY(frames);
            for (const Frame& f : *frames)
                if (const auto payload = PtyFrame::decode(f); payload && payload->id == 1)
                    QVERIFY2(take(payload->data), qPrintable(QStringLiteral("out of order after line %1").arg(next - 1)));
        }
        QVERIFY(ended);
        QCOMPARE(next, qint64(lines) + 1);
        qInfo("%lld MB received in %lld ms once reading", received / 1000000, clock.elapsed());
    }
};

QTEST_GUILESS_MAIN(tst_TerminalService)
#include "tst_TerminalService.moc"
